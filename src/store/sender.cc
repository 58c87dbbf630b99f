/*
 * Decides whether a command may send under a given address and how well that claim is established.
 * Remote addresses and Psyche perches are refused by the address alone, before the store is
 * consulted. After that the perch's record is compared with the caller's session, and only a live
 * owner other than the caller leads to a refusal.
 */
#include "store/sender.h"

#include "store/error.h"
#include "store/session.h"

namespace pelk {

Sender check_sender(const Store& store, const Address& from, const std::optional<std::string>& session, bool resolved) {
  const std::string name = from.text();
  if (from.remote()) {
    throw failure("the sender '" + name +
                  "' is a perch of another machine: only the bridge writes messages from there; send as a perch of "
                  "this machine, or leave the sender out to send as your own");
  }
  if (from.perch.ends_with(kPsycheSuffix)) {
    throw failure("the sender '" + name +
                  "' is a Psyche's perch: only live mode writes as it (the user speaks to a Psyche with pelk live "
                  "directive); send as your own perch");
  }
  // `resolved` sets only the starting basis; the ownership check below still runs, so a perch
  // taken over by another live session is refused even then.
  Sender sender{from, resolved ? SenderBasis::Session : SenderBasis::Name, store.find(from.perch)};
  if (!sender.perch) return sender;
  const RecordRead read = store.read_record(*sender.perch);
  const std::string recorded = read.ok() ? read.record->session_id() : "";
  // An unreadable record counts as one without a session, and the starting basis stands.
  if (recorded.empty()) return sender;
  // A caller without a session never matches here, since an empty optional is unequal to every
  // string.
  if (recorded == session) {
    sender.by = SenderBasis::Session;
    return sender;
  }
  if (std::optional<SessionOwner> owner = live_owner(store, *sender.perch, read)) {
    throw failure("the sender '" + name + "' is the perch of session " + owner->session + " (pid " +
                  (owner->pid ? std::to_string(*owner->pid) : std::string("unknown")) + "), which is live" +
                  (session ? ", not of yours (" + *session + ")" : std::string()) +
                  "; send as your own perch (leave the sender out), or as a perch that no live session holds");
  }
  return sender;
}

}  // namespace pelk

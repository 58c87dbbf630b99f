// Who a command of this machine may send as. A message's sender is a claim that pelk checks
// against what it knows of sessions, to stop mistakes and agents that use pelk's commands from
// speaking for someone else; it is no defence against a process of the same user, which can set
// PELK_SESSION_ID or write the store's files itself. The message records how its sender was
// established (message.h's SenderBasis), and frames show it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/address.h"
#include "store/message.h"
#include "store/perch.h"

namespace pelk {

// A Self's Psyche listens at "<self_id>-psyche"; only live mode writes as that perch.
inline constexpr std::string_view kPsycheSuffix = "-psyche";

struct Sender {
  Address address;
  SenderBasis by = SenderBasis::Name;
  std::optional<Perch> perch;  // the sender's perch, when it has one
};

// The sender `from` of a command run in `session` (PELK_SESSION_ID; none for a plain shell), with
// how it is established: Session when `resolved` (it is the caller's own perch, found through its
// session) or when its record carries `session`; Name otherwise. A perch whose record carries no
// session, or whose session is not live, is anyone's to name. Throws pelk::Error (Failure) when
// `from` is a perch of another machine (only the bridge writes those), a Psyche's perch (only
// live mode), or a perch that a live session other than `session` owns (see live_owner), naming
// that session.
Sender check_sender(const Store& store, const Address& from, const std::optional<std::string>& session,
                    bool resolved = false);

}  // namespace pelk

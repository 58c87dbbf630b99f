#include "verdict.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>
#include <set>
#include <stdexcept>

#include "scenario.h"

namespace faults {

namespace {

const char* text_of(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

std::string attribute(xmlNode* node, const char* name) {
  xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  if (value == nullptr) return {};
  std::string out = text_of(value);
  xmlFree(value);
  return out;
}

std::string content(xmlNode* node) {
  xmlChar* value = xmlNodeGetContent(node);
  if (value == nullptr) return {};
  std::string out = text_of(value);
  xmlFree(value);
  return out;
}

bool named(xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

void collect(xmlNode* node, std::map<std::string, CaseResult>& results) {
  for (; node != nullptr; node = node->next) {
    if (!named(node, "testcase")) {
      if (node->type == XML_ELEMENT_NODE) collect(node->children, results);
      continue;
    }
    CaseResult result{true, {}};
    for (xmlNode* child = node->children; child != nullptr; child = child->next) {
      if (named(child, "failure") || named(child, "error")) {
        result.passed = false;
        result.message = content(child);
      }
    }
    results[attribute(node, "name")] = std::move(result);
  }
}

bool check_holds(const MessageCheck& check, std::string_view message) {
  switch (check.kind) {
    case MessageCheck::Kind::Starts: return message.starts_with(check.text);
    case MessageCheck::Kind::Is: return message == check.text;
    case MessageCheck::Kind::Has: return message.find(check.text) != std::string_view::npos;
    case MessageCheck::Kind::Ends: return message.ends_with(check.text);
  }
  return false;
}

const char* check_word(MessageCheck::Kind kind) {
  switch (kind) {
    case MessageCheck::Kind::Starts: return "start with";
    case MessageCheck::Kind::Is: return "be";
    case MessageCheck::Kind::Has: return "contain";
    case MessageCheck::Kind::Ends: return "end with";
  }
  return "";
}

// Reports keep their size bounded: a message of several MB is shown by its ends.
std::string shown(std::string_view message) {
  constexpr std::size_t kEnd = 400;
  if (message.size() <= 2 * kEnd) return fake_pelk::quote(message);
  return fake_pelk::quote(message.substr(0, kEnd)) + " ... (" + std::to_string(message.size()) + " bytes) ... " +
         fake_pelk::quote(message.substr(message.size() - kEnd));
}

}  // namespace

std::map<std::string, CaseResult> parse_junit(std::string_view xml) {
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
      xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "junit.xml", nullptr,
                    XML_PARSE_NONET | XML_PARSE_HUGE | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      &xmlFreeDoc);
  if (!doc) throw std::runtime_error("the JUnit report is not well-formed XML");
  std::map<std::string, CaseResult> results;
  collect(xmlDocGetRootElement(doc.get()), results);
  return results;
}

std::vector<std::string> selection(const Fault& fault) {
  if (fault.others_pass) return {};
  std::vector<std::string> names;
  for (const auto& f : fault.failures) names.push_back(f.test_case);
  for (const auto& p : fault.passes) names.push_back(p);
  return names;
}

std::vector<std::string> judge(const Fault& fault, const std::map<std::string, CaseResult>& results) {
  std::vector<std::string> problems;
  std::set<std::string> named;
  for (const ExpectedFailure& expected : fault.failures) {
    named.insert(expected.test_case);
    auto it = results.find(expected.test_case);
    if (it == results.end()) {
      problems.push_back(expected.test_case + " did not run");
    } else if (it->second.passed) {
      problems.push_back(expected.test_case + " passed, but must fail");
    } else {
      for (const MessageCheck& check : expected.checks) {
        if (check_holds(check, it->second.message)) continue;
        problems.push_back(expected.test_case + " failed, but its message must " + check_word(check.kind) + " " +
                           shown(check.text) + "\n    its message: " + shown(it->second.message));
      }
    }
  }
  for (const std::string& name : fault.passes) {
    named.insert(name);
    auto it = results.find(name);
    if (it == results.end()) {
      problems.push_back(name + " did not run");
    } else if (!it->second.passed) {
      problems.push_back(name + " failed, but must pass: " + shown(it->second.message));
    }
  }
  for (const auto& [name, result] : results) {
    if (named.count(name)) continue;
    if (!fault.others_pass) {
      problems.push_back(name + " ran, but the row does not name it");
    } else if (!result.passed) {
      problems.push_back(name + " failed, but must pass (others): " + shown(result.message));
    }
  }
  return problems;
}

}  // namespace faults

/*
 * Reduces the per-address states of a check to one verdict or a failure message, and compares DNS
 * names in text form. The verdict and the message both group addresses through namesInOrder and
 * stateOf, so they agree on which server names count. The name helpers build on labelEnds, which
 * tells a separating dot from an escaped one.
 */
#include "dnscheck/verdict.h"

#include <algorithm>

namespace dnscheck {
namespace {

// Each server name once, in the order of its first address.
std::vector<std::string_view> namesInOrder(const std::vector<Target>& targets) {
  // The views point into `targets`, which must outlive them unchanged.
  std::vector<std::string_view> names;
  for (const Target& t : targets) {
    if (std::find(names.begin(), names.end(), t.name) == names.end()) names.push_back(t.name);
  }
  return names;
}

struct NameState {
  bool reachable = false;  // one address at least was not skipped
  bool served = false;
  // Points into the targets given to stateOf; null exactly when `reachable` is false.
  const Target* firstAsked = nullptr;
};

NameState stateOf(const std::vector<Target>& targets, std::string_view name) {
  NameState state;
  for (const Target& t : targets) {
    if (t.name != name || t.state == Target::State::skipped) continue;
    state.reachable = true;
    if (state.firstAsked == nullptr) state.firstAsked = &t;
    if (t.state == Target::State::served) state.served = true;
  }
  return state;
}

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

Verdict judge(const std::vector<Target>& targets) {
  bool anyReachable = false;
  bool allNamesServed = true;
  for (const std::string_view name : namesInOrder(targets)) {
    const NameState state = stateOf(targets, name);
    if (!state.reachable) continue;
    anyReachable = true;
    if (!state.served) allNamesServed = false;
  }
  // Tested first, since allNamesServed is still true when the list is empty or every address was
  // skipped.
  if (!anyReachable) return Verdict::noneReachable;
  if (allNamesServed) return Verdict::served;
  // At least one address was not skipped by now, so a match means a real refusal. A single
  // pending, lacking or served address makes it `waiting`.
  const bool allRefused = std::all_of(targets.begin(), targets.end(), [](const Target& t) {
    return t.state == Target::State::refused || t.state == Target::State::skipped;
  });
  return allRefused ? Verdict::allRefused : Verdict::waiting;
}

std::string notServedMessage(const std::vector<Target>& targets, std::int64_t timeoutSeconds) {
  std::string first;
  std::int64_t more = 0;
  for (const std::string_view name : namesInOrder(targets)) {
    const NameState state = stateOf(targets, name);
    if (!state.reachable || state.served) continue;
    // An entry holds at least the brackets, so `first` is empty only until the first unserved
    // name.
    if (first.empty()) {
      first = std::string(name) + " (" + state.firstAsked->address + ")";
    } else {
      ++more;
    }
  }
  std::string message = "record not served: " + first;
  if (more > 0) message += " and " + std::to_string(more) + " more";
  message += ", after " + std::to_string(timeoutSeconds) + " s";
  return message;
}

bool servesValue(const std::vector<std::string>& joinedRecords, std::string_view value) {
  return std::any_of(joinedRecords.begin(), joinedRecords.end(),
                     [value](const std::string& record) { return record == value; });
}

namespace {

// The offset of each dot that ends a label, in order: not a dot escaped as "\." or
// "\046", which is part of its label.
std::vector<std::size_t> labelEnds(std::string_view name) {
  std::vector<std::size_t> ends;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\\') {
      const auto digit = [&name](std::size_t at) { return name[at] >= '0' && name[at] <= '9'; };
      // The length is tested before digit() reads ahead. In "a\046b.c" the backslash at 1 moves i
      // to 4, the last digit, and only the dot at 6 is recorded.
      const bool decimal = i + 3 < name.size() && digit(i + 1) && digit(i + 2) && digit(i + 3);
      i += decimal ? 3 : 1;
    } else if (name[i] == '.') {
      ends.push_back(i);
    }
  }
  return ends;
}

}  // namespace

std::string_view bareName(std::string_view name) {
  const std::vector<std::size_t> ends = labelEnds(name);
  // A name ending in an escaped dot keeps it; "." becomes empty.
  if (!ends.empty() && ends.back() + 1 == name.size()) name.remove_suffix(1);
  return name;
}

bool sameName(std::string_view a, std::string_view b) {
  a = bareName(a);
  b = bareName(b);
  // Sizes go first because std::equal reads as many characters of b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerASCII(x) == lowerASCII(y);
         });
}

std::string_view parentName(std::string_view name) {
  name = bareName(name);
  const std::vector<std::size_t> ends = labelEnds(name);
  if (ends.empty()) return {};
  // For "a.b.example" the first end is 1, so the view starts at 2: "b.example".
  return name.substr(ends.front() + 1);
}

}  // namespace dnscheck

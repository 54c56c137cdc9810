/*
 * Matches dot-separated topics against subscription patterns one word at a time, with nextWord
 * peeling the next word off a view that it shortens in place. Each loop notes whether the word it
 * takes is the last one (no dot left) before taking it, because an empty remainder after a final
 * word looks the same as a remainder that was never there. Empty words, such as from "a..b" or a
 * trailing dot in "a.", never validate or match.
 */
#include "topics.h"

namespace hubsim {

namespace {

// Splits off the next word of `rest` (empty rest gives no word).
std::string_view nextWord(std::string_view& rest) {
  size_t dot = rest.find('.');
  std::string_view word = rest.substr(0, dot);
  // Without a dot the whole rest is the word and rest becomes empty, so the next call returns an
  // empty word.
  rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
  return word;
}

}  // namespace

bool validPattern(std::string_view pattern) {
  if (pattern.empty()) return false;
  std::string_view rest = pattern;
  while (true) {
    bool last = rest.find('.') == std::string_view::npos;
    std::string_view word = nextWord(rest);
    if (word.empty()) return false;
    // A `>` is accepted only as the final word; "a.>.b" is refused.
    if (word == ">" && !last) return false;
    if (last) return true;
  }
}

bool topicMatches(std::string_view pattern, std::string_view topic) {
  if (pattern.empty() || topic.empty()) return false;
  std::string_view p = pattern, t = topic;
  while (true) {
    bool patternLast = p.find('.') == std::string_view::npos;
    bool topicLast = t.find('.') == std::string_view::npos;
    std::string_view pw = nextWord(p);
    std::string_view tw = nextWord(t);
    // A final `>` needs at least one topic word left: "a.>" matches "a.b.c" but not "a", which
    // fails below when the topic ends first.
    if (pw == ">" && patternLast) return !tw.empty();
    // Here a `>` that is not last is compared as an ordinary word.
    if (pw != "*" && pw != tw) return false;
    if (pw == "*" && tw.empty()) return false;
    // Both must end together: "*" does not match "a.b".
    if (patternLast || topicLast) return patternLast && topicLast;
  }
}

bool underTopic(std::string_view base, std::string_view topic) {
  if (base.empty() || !topic.starts_with(base)) return false;
  // The character after the prefix must be a dot, so "orders" is not under "ord".
  return topic.size() == base.size() || topic[base.size()] == '.';
}

}  // namespace hubsim

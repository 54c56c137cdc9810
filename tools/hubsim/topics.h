#pragma once

#include <string_view>

namespace hubsim {

// Subscription patterns are dot-separated words like topics. `*` stands for exactly one word;
// a final `>` stands for one or more remaining words. Other words match themselves only.
bool validPattern(std::string_view pattern);
bool topicMatches(std::string_view pattern, std::string_view topic);

// True when topic is base itself or lies below it ("base.anything").
bool underTopic(std::string_view base, std::string_view topic);

}  // namespace hubsim

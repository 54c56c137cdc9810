#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace util {

// A map shared between tasks where each single read, write or erase is atomic on its own.
// Values come out as copies, so nothing is read after the lock is released; share mutable
// records through pointers.
template <class K, class V>
class ConcurrentMap {
 public:
  std::optional<V> get(const K& key) const {
    std::lock_guard lk(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  bool contains(const K& key) const {
    std::lock_guard lk(mu_);
    return items_.contains(key);
  }
  void set(const K& key, V value) {
    std::lock_guard lk(mu_);
    items_.insert_or_assign(key, std::move(value));
  }
  // The removed value, if the key was there.
  std::optional<V> erase(const K& key) {
    std::lock_guard lk(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return std::nullopt;
    std::optional<V> out(std::move(it->second));
    items_.erase(it);
    return out;
  }
  size_t size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }

 private:
  mutable std::mutex mu_;
  std::map<K, V> items_;
};

}  // namespace util

#pragma once
// A numbered table of shared entries. The lock is held only to insert, find,
// copy or remove an entry, never across I/O; numbers start at 1 and are never
// reused.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace velmor {

template <class T>
class Registry {
 public:
  uint32_t insert(std::shared_ptr<T> item) {
    std::lock_guard<std::mutex> l(m_);
    uint32_t id = ++counter_;
    items_.emplace(id, std::move(item));
    return id;
  }
  // Takes a number first, for entries that need to know theirs while being built.
  uint32_t next_number() {
    std::lock_guard<std::mutex> l(m_);
    return ++counter_;
  }
  void put(uint32_t id, std::shared_ptr<T> item) {
    std::lock_guard<std::mutex> l(m_);
    items_[id] = std::move(item);
  }
  std::shared_ptr<T> find(uint32_t id) const {
    std::lock_guard<std::mutex> l(m_);
    auto it = items_.find(id);
    return it == items_.end() ? nullptr : it->second;
  }
  std::shared_ptr<T> remove(uint32_t id) {
    std::lock_guard<std::mutex> l(m_);
    auto it = items_.find(id);
    if (it == items_.end()) return nullptr;
    auto item = std::move(it->second);
    items_.erase(it);
    return item;
  }
  std::vector<std::pair<uint32_t, std::shared_ptr<T>>> entries() const {
    std::lock_guard<std::mutex> l(m_);
    return {items_.begin(), items_.end()};
  }
  size_t size() const {
    std::lock_guard<std::mutex> l(m_);
    return items_.size();
  }
  uint32_t counter() const {
    std::lock_guard<std::mutex> l(m_);
    return counter_;
  }

 private:
  mutable std::mutex m_;
  std::map<uint32_t, std::shared_ptr<T>> items_;
  uint32_t counter_ = 0;
};

}  // namespace velmor

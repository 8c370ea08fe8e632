// The object type of every JSON value: keys stay in insertion order (reports and scenarios print
// as they were built), and an object that grows past a few keys gets a hash index, so a lookup or
// an insert costs the same however many keys the object holds (a scenario may give 100,000).
#pragma once
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sim {

// The interface nlohmann::basic_json asks of its object type, over a vector of key/value pairs.
// Key is a std::string; lookups take anything that converts to a std::string_view.
template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
class IndexedOrderedMap : public std::vector<std::pair<const Key, T>, Allocator> {
 public:
  using key_type = Key;
  using mapped_type = T;
  using Container = std::vector<std::pair<const Key, T>, Allocator>;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using size_type = typename Container::size_type;
  using value_type = typename Container::value_type;
  using key_compare = std::equal_to<>;

  IndexedOrderedMap() = default;
  explicit IndexedOrderedMap(const Allocator& alloc) : Container(alloc) {}
  template <class It>
  IndexedOrderedMap(It first, It last, const Allocator& alloc = Allocator()) : Container(alloc) {
    insert(first, last);
  }
  IndexedOrderedMap(std::initializer_list<value_type> init, const Allocator& alloc = Allocator())
      : Container(alloc) {
    insert(init.begin(), init.end());
  }

  template <class K, class = std::enable_if_t<std::is_convertible_v<const K&, std::string_view>>>
  std::pair<iterator, bool> emplace(K&& key, T&& value) {
    const size_type at = IndexOf(key);
    if (at != kNone) return {this->begin() + at, false};
    Container::emplace_back(std::forward<K>(key), std::move(value));
    Added();
    return {std::prev(this->end()), true};
  }

  T& operator[](const Key& key) { return emplace(key, T{}).first->second; }
  template <class K, class = std::enable_if_t<std::is_convertible_v<const K&, std::string_view>>>
  T& operator[](K&& key) {
    return emplace(std::forward<K>(key), T{}).first->second;
  }
  const T& operator[](const Key& key) const { return at(key); }
  template <class K, class = std::enable_if_t<std::is_convertible_v<const K&, std::string_view>>>
  const T& operator[](const K& key) const {
    return at(key);
  }

  template <class K>
  T& at(const K& key) {
    const size_type i = IndexOf(key);
    if (i == kNone) throw std::out_of_range("key not found");
    return (this->begin() + i)->second;
  }
  template <class K>
  const T& at(const K& key) const {
    const size_type i = IndexOf(key);
    if (i == kNone) throw std::out_of_range("key not found");
    return (this->begin() + i)->second;
  }

  template <class K>
  size_type count(const K& key) const {
    return IndexOf(key) == kNone ? 0 : 1;
  }
  template <class K>
  iterator find(const K& key) {
    const size_type i = IndexOf(key);
    return i == kNone ? this->end() : this->begin() + i;
  }
  template <class K>
  const_iterator find(const K& key) const {
    const size_type i = IndexOf(key);
    return i == kNone ? this->end() : this->begin() + i;
  }

  template <class K, class = std::enable_if_t<std::is_convertible_v<const K&, std::string_view>>>
  size_type erase(const K& key) {
    const size_type i = IndexOf(key);
    if (i == kNone) return 0;
    erase(this->begin() + i);
    return 1;
  }
  iterator erase(iterator pos) { return erase(pos, std::next(pos)); }
  iterator erase(iterator first, iterator last) {
    const auto offset = first - this->begin();
    const auto removed = last - first;
    if (removed == 0) return first;
    // Keys are const: each later element is rebuilt in place over the one removed before it.
    for (auto it = first; it + removed != this->end(); ++it) {
      it->~value_type();
      new (&*it) value_type(std::move(*(it + removed)));
    }
    for (auto i = removed; i > 0; --i) Container::pop_back();
    Reindex();
    return this->begin() + offset;
  }

  std::pair<iterator, bool> insert(value_type&& value) {
    return emplace(value.first, std::move(value.second));
  }
  std::pair<iterator, bool> insert(const value_type& value) {
    const size_type at = IndexOf(value.first);
    if (at != kNone) return {this->begin() + at, false};
    Container::push_back(value);
    Added();
    return {std::prev(this->end()), true};
  }
  template <class It,
            class = std::enable_if_t<std::is_convertible_v<
                typename std::iterator_traits<It>::iterator_category, std::input_iterator_tag>>>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(*first);
  }

  void clear() noexcept {
    Container::clear();
    index_.clear();
    indexed_ = false;
  }

 private:
  static constexpr size_type kNone = static_cast<size_type>(-1);
  // Below this many keys a scan is as fast as a hash and costs no memory.
  static constexpr size_type kIndexFrom = 16;

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };

  template <class K>
  size_type IndexOf(const K& key) const {
    const std::string_view k(key);
    if (indexed_) {
      const auto it = index_.find(k);
      return it == index_.end() ? kNone : it->second;
    }
    for (size_type i = 0; i < this->size(); ++i) {
      if (std::string_view(Container::operator[](i).first) == k) return i;
    }
    return kNone;
  }

  // The last element was just appended.
  void Added() {
    if (indexed_) {
      index_.emplace(this->back().first, this->size() - 1);
    } else if (this->size() >= kIndexFrom) {
      Reindex();
    }
  }
  void Reindex() {
    index_.clear();
    indexed_ = this->size() >= kIndexFrom;
    if (!indexed_) return;
    index_.reserve(this->size());
    for (size_type i = 0; i < this->size(); ++i) index_.emplace(Container::operator[](i).first, i);
  }

  std::unordered_map<std::string, size_type, Hash, std::equal_to<>> index_;
  bool indexed_ = false;
};

}  // namespace sim

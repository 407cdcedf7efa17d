/*
 * Keeps one result per key in a store that exists while a scope is open. A request takes a
 * reference to the store under scope_lock, finds or adds the key's entry under the store's lock,
 * then makes or reads the value under the entry's own mutex. Slow work thus holds up only callers
 * of the same key.
 */
#include "quarvel/util/shared_work.hpp"

#include <map>
#include <mutex>
#include <stdexcept>

namespace quarvel {

namespace {

struct Entry {
  std::mutex making;  // held while the result is made, so a second caller waits for it
  std::shared_ptr<const void> value;
};

struct Store {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries;
};

std::mutex scope_lock;
std::shared_ptr<Store> current_store;  // guarded by scope_lock

std::shared_ptr<Store> store() {
  std::lock_guard<std::mutex> g(scope_lock);
  return current_store;
}

}  // namespace

SharedWorkScope::SharedWorkScope() {
  std::lock_guard<std::mutex> g(scope_lock);
  if (current_store) throw std::logic_error("shared work scopes do not nest");
  current_store = std::make_shared<Store>();
}

SharedWorkScope::~SharedWorkScope() {
  std::lock_guard<std::mutex> g(scope_lock);
  current_store.reset();
}

bool shared_work_active() { return store() != nullptr; }

std::shared_ptr<const void> shared_result_erased(const std::string& key,
                                                 const std::function<std::shared_ptr<const void>()>& make) {
  const std::shared_ptr<Store> s = store();
  if (!s) return make();
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard<std::mutex> g(s->lock);
    std::shared_ptr<Entry>& slot = s->entries[key];
    if (!slot) slot = std::make_shared<Entry>();
    // A reference of its own keeps the entry alive if forget_shared_result erases it from the map
    // meanwhile.
    entry = slot;
  }
  std::lock_guard<std::mutex> g(entry->making);
  // Null means not made yet, so a make that returned null runs again for the next caller. It must
  // not ask for its own key, whose mutex is held here.
  if (!entry->value) entry->value = make();
  return entry->value;
}

void forget_shared_result(const std::string& key) {
  const std::shared_ptr<Store> s = store();
  if (!s) return;
  std::lock_guard<std::mutex> g(s->lock);
  s->entries.erase(key);
}

}  // namespace quarvel

// Work that the boards of one run over several ports share: an input file read,
// converted and compressed once, the stub flasher file decoded once and the port
// listing taken once serve every board. It lives below every layer so that each can
// share its own part; the front end opens the scope. Outside a SharedWorkScope nothing
// is kept and every call computes its result itself, as a run on one board does.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace quarvel {

// Keeps the shared results while it lives; at most one at a time.
class SharedWorkScope {
 public:
  SharedWorkScope();
  ~SharedWorkScope();
  SharedWorkScope(const SharedWorkScope&) = delete;
  SharedWorkScope& operator=(const SharedWorkScope&) = delete;
};

bool shared_work_active();

// The result stored under `key`, made by `make` on the first call. Callers asking for
// the same key meanwhile wait for that one result. A `make` that throws stores nothing:
// the error reaches its caller and the next caller tries again.
std::shared_ptr<const void> shared_result_erased(const std::string& key,
                                                 const std::function<std::shared_ptr<const void>()>& make);

// The next caller asking for `key` makes the result anew; those holding the old one keep
// it. For a result that went stale during the run.
void forget_shared_result(const std::string& key);

template <class T, class Make>
std::shared_ptr<const T> shared_result(const std::string& key, Make&& make) {
  if (!shared_work_active()) return std::make_shared<const T>(make());
  return std::static_pointer_cast<const T>(
      shared_result_erased(key, [&]() -> std::shared_ptr<const void> { return std::make_shared<const T>(make()); }));
}

}  // namespace quarvel

#pragma once

#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "support/result.h"

namespace quellix {

namespace detail {
template <class R>
struct AsResult {
    using type = Result<R>;
};
template <class R>
struct AsResult<Result<R>> {
    using type = Result<R>;
};
}  // namespace detail

// A value behind a mutex that remembers when an operation left it abnormally (an exception escaped
// while it was held). Such a lock is broken for good: every later user is refused with its own text,
// and the value is left untouched.
template <class T>
class Guarded {
public:
    class Lock {
    public:
        Lock(Lock&&) = default;
        Lock& operator=(Lock&&) = delete;
        ~Lock() {
            if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->broken_ = true;
        }

        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }
        // For condition-variable waits on the same mutex.
        std::unique_lock<std::mutex>& native() { return lock_; }
        // Whether the value was left broken by another holder, as seen after a wait gave the lock up.
        bool broken() const { return owner_->broken_; }

    private:
        friend class Guarded;
        explicit Lock(Guarded* owner) : owner_(owner), lock_(owner->mutex_), exceptions_(std::uncaught_exceptions()) {}
        Guarded* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    template <class... Args>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Locks, or refuses with `broken_text` when an earlier holder left abnormally.
    Result<Lock> lock(std::string_view broken_text) {
        Lock lock(this);
        if (broken_) return err(std::string(broken_text));
        return Result<Lock>(std::move(lock));
    }

    // Runs `body(T&)` under the lock. `body` returns a Result<R> or a plain (non-void) value.
    template <class F, class R = typename detail::AsResult<std::invoke_result_t<F&, T&>>::type>
    R with(std::string_view broken_text, F&& body) {
        auto locked = lock(broken_text);
        if (!locked) return std::move(locked).take_error();
        return R(body(*locked.value()));
    }

    bool broken() {
        std::lock_guard guard(mutex_);
        return broken_;
    }

private:
    std::mutex mutex_;
    bool broken_ = false;
    T value_;
};

}  // namespace quellix

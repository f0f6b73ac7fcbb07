#pragma once
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace Quillon::stlutils {

// Type-erased callable interface. The concrete object lives inside the fixed
// storage of a stack_function holder, so holders never touch the heap.
template <class R, class... Args>
class stack_function_base {
public:
    virtual R operator()(Args... args) = 0;
    // Copy- or move-constructs this callable into another holder's storage.
    virtual void CopyTo(void* storage) const = 0;
    virtual void MoveTo(void* storage) = 0;
    virtual ~stack_function_base() = default;

protected:
    stack_function_base() = default;
    stack_function_base(const stack_function_base&) = default;
    stack_function_base& operator=(const stack_function_base&) = default;
};

// One callable F held by value.
template <class F, class R, class... Args>
class stack_function_impl final : public stack_function_base<R, Args...> {
public:
    template <class G>
    explicit stack_function_impl(G&& g) : f_(std::forward<G>(g)) {}

    R operator()(Args... args) override { return f_(std::forward<Args>(args)...); }
    void CopyTo(void* storage) const override { ::new (storage) stack_function_impl(f_); }
    void MoveTo(void* storage) override { ::new (storage) stack_function_impl(std::move(f_)); }

private:
    F f_;
};

template <class Signature, std::size_t StorageBytes>
class stack_function;

// Holder of one callable in StorageBytes of 16-byte aligned inline storage
// (the storage holds the whole impl object, its virtual-table pointer
// included). Constructing, copying, moving, calling and destroying never
// allocate; a callable that does not fit is rejected at compile time. Callables
// must be copy-constructible, since holders copy.
//
// Calling an empty holder does nothing and returns R{}.
template <class R, class... Args, std::size_t StorageBytes>
class stack_function<R(Args...), StorageBytes> {
    using Base = stack_function_base<R, Args...>;
    template <class F>
    using Impl = stack_function_impl<std::decay_t<F>, R, Args...>;

public:
    static constexpr std::size_t kStorageBytes = StorageBytes;

    stack_function() noexcept = default;

    // clang-format off
    template <class F>
        requires(!std::is_same_v<std::decay_t<F>, stack_function> && std::is_invocable_r_v<R, std::decay_t<F>&, Args...>)
    stack_function(F&& f) {  // NOLINT(google-explicit-constructor): holds any callable, like std::function
        // clang-format on
        static_assert(sizeof(Impl<F>) <= StorageBytes,
                      "callable does not fit the inline storage of this stack_function");
        static_assert(alignof(Impl<F>) <= kAlign, "callable needs more than 16-byte alignment");
        static_assert(std::is_copy_constructible_v<std::decay_t<F>>, "stack_function holds copyable callables only");
        ::new (static_cast<void*>(storage_)) Impl<F>(std::forward<F>(f));
        empty_ = false;
    }

    stack_function(const stack_function& other) {
        if (!other.empty_) {
            other.Get()->CopyTo(storage_);
            empty_ = false;
        }
    }
    stack_function(stack_function&& other) noexcept {
        if (!other.empty_) {
            other.Get()->MoveTo(storage_);
            empty_ = false;
        }
    }
    stack_function& operator=(const stack_function& other) {
        if (this != &other) {
            Reset();
            if (!other.empty_) {
                other.Get()->CopyTo(storage_);
                empty_ = false;
            }
        }
        return *this;
    }
    stack_function& operator=(stack_function&& other) noexcept {
        if (this != &other) {
            Reset();
            if (!other.empty_) {
                other.Get()->MoveTo(storage_);
                empty_ = false;
            }
        }
        return *this;
    }
    ~stack_function() { Reset(); }

    // Destroys the held callable without calling it.
    void Reset() noexcept {
        if (!empty_) {
            empty_ = true;
            Get()->~Base();
        }
    }
    bool IsEmpty() const noexcept { return empty_; }
    explicit operator bool() const noexcept { return !empty_; }

    R operator()(Args... args) {
        if (empty_) {
            if constexpr (std::is_void_v<R>)
                return;
            else
                return R{};
        }
        return (*Get())(std::forward<Args>(args)...);
    }

private:
    static constexpr std::size_t kAlign = 16;

    Base* Get() noexcept { return std::launder(reinterpret_cast<Base*>(storage_)); }
    const Base* Get() const noexcept { return std::launder(reinterpret_cast<const Base*>(storage_)); }

    alignas(kAlign) unsigned char storage_[StorageBytes];
    bool empty_ = true;
};

}  // namespace Quillon::stlutils

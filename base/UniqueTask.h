// A move-only void() callable for work handed to a queue. Captures of up to `inlineSize`
// bytes live inside the task itself, so posting a typical piece of work (a weak owner and one
// media unit) allocates nothing; larger or throwing-move captures go to the heap.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace velmora {

class UniqueTask {
public:
    static constexpr std::size_t inlineSize = 64;

    UniqueTask() noexcept = default;

    template <class F, class D = std::decay_t<F>,
              class = std::enable_if_t<!std::is_same_v<D, UniqueTask> && std::is_invocable_v<D&>>>
    UniqueTask(F&& work) // NOLINT: converts from any callable, as std::function does
    {
        if constexpr (storedInline<D>) {
            ::new (static_cast<void*>(storage_)) D(std::forward<F>(work));
            ops_ = &inlineOps<D>;
        } else {
            ::new (static_cast<void*>(storage_)) D*(new D(std::forward<F>(work)));
            ops_ = &heapOps<D>;
        }
    }

    UniqueTask(UniqueTask&& other) noexcept { takeFrom(other); }

    UniqueTask& operator=(UniqueTask&& other) noexcept
    {
        if (this != &other) {
            reset();
            takeFrom(other);
        }
        return *this;
    }

    UniqueTask(const UniqueTask&) = delete;
    UniqueTask& operator=(const UniqueTask&) = delete;

    ~UniqueTask() { reset(); }

    explicit operator bool() const noexcept { return ops_ != nullptr; }

    /// Runs the work. The task must hold some.
    void operator()() { ops_->invoke(storage_); }

    /// Destroys the captures now.
    void reset() noexcept
    {
        if (ops_ == nullptr) return;
        ops_->destroy(storage_);
        ops_ = nullptr;
    }

private:
    struct Ops {
        void (*invoke)(void* storage);
        void (*relocate)(void* from, void* to) noexcept; // move into `to`, then destroy `from`
        void (*destroy)(void* storage) noexcept;
    };

    template <class D>
    static constexpr bool storedInline = sizeof(D) <= inlineSize && alignof(D) <= alignof(std::max_align_t) &&
                                         std::is_nothrow_move_constructible_v<D>;

    template <class D>
    static D& inlineObject(void* storage) { return *std::launder(static_cast<D*>(storage)); }
    template <class D>
    static D*& heapPointer(void* storage) { return *std::launder(static_cast<D**>(storage)); }

    template <class D>
    static constexpr Ops inlineOps{
        [](void* s) { inlineObject<D>(s)(); },
        [](void* from, void* to) noexcept {
            ::new (to) D(std::move(inlineObject<D>(from)));
            inlineObject<D>(from).~D();
        },
        [](void* s) noexcept { inlineObject<D>(s).~D(); },
    };

    template <class D>
    static constexpr Ops heapOps{
        [](void* s) { (*heapPointer<D>(s))(); },
        [](void* from, void* to) noexcept { ::new (to) D*(heapPointer<D>(from)); },
        [](void* s) noexcept { delete heapPointer<D>(s); },
    };

    void takeFrom(UniqueTask& other) noexcept
    {
        if (other.ops_ == nullptr) return;
        other.ops_->relocate(other.storage_, storage_);
        ops_ = other.ops_;
        other.ops_ = nullptr;
    }

    alignas(std::max_align_t) unsigned char storage_[inlineSize];
    const Ops* ops_ = nullptr;
};

} // namespace velmora

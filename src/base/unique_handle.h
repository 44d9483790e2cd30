#pragma once

#include <cerrno>
#include <type_traits>
#include <utility>

// One move-only owner for every kind of handle the updater opens: a
// descriptor, a stream, a heap block, a transfer handle. What differs between
// them is the closer policy, a struct with
//   using Handle = ...;                 the handle type
//   static constexpr Handle kInvalid;   what "owns nothing" holds
//   static bool Valid(Handle);          whether a handle must be closed
//   static R Close(Handle);             closes it (R int or void)
// so the rules below hold for all of them alike.
//
// The destructor and reset() close and keep errno: a failure report made
// after the guard ends still shows the error that mattered. Where the result
// of the close itself matters (a file written and then trusted, a child's
// status), Close() closes now and returns it.
template <typename Closer>
class UniqueHandle {
public:
    using Handle = typename Closer::Handle;

    UniqueHandle() = default;
    explicit UniqueHandle(Handle h) : m_h(h) {}
    ~UniqueHandle() { reset(); }
    UniqueHandle(UniqueHandle &&other) noexcept : m_h(other.m_h) { other.m_h = Closer::kInvalid; }
    UniqueHandle &operator=(UniqueHandle &&other) noexcept
    {
        if (this != &other) {
            reset(other.m_h);
            other.m_h = Closer::kInvalid;
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle &) = delete;
    UniqueHandle &operator=(const UniqueHandle &) = delete;

    Handle get() const { return m_h; }
    bool valid() const { return Closer::Valid(m_h); }
    explicit operator bool() const { return valid(); }

    // The caller owns the handle from here on.
    [[nodiscard]] Handle release()
    {
        Handle h = m_h;
        m_h = Closer::kInvalid;
        return h;
    }

    void reset(Handle h = Closer::kInvalid)
    {
        if (Closer::Valid(m_h)) {
            int iSaved = errno;
            Closer::Close(m_h);
            errno = iSaved;
        }
        m_h = h;
    }

    // Closes now and gives the closer's result, errno as it left it. The
    // guard owns nothing afterwards, whatever the result. A guard that owns
    // nothing closed nothing: -1 with EBADF, never a success.
    [[nodiscard]] int Close()
        requires std::is_same_v<decltype(Closer::Close(std::declval<Handle>())), int>
    {
        if (!Closer::Valid(m_h)) {
            errno = EBADF;
            return -1;
        }
        return Closer::Close(release());
    }

private:
    Handle m_h = Closer::kInvalid;
};

// The policy of a handle that is a pointer, closed by a plain function.
template <typename T, auto CloseFn>
struct PointerCloser {
    using Handle = T *;
    static constexpr Handle kInvalid = nullptr;
    static bool Valid(Handle h) { return h != nullptr; }
    static auto Close(Handle h) { return CloseFn(h); }
};

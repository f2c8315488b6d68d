#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

namespace finder {

// Address space taken without memory, handed out by the page. Memory is
// committed as it is asked for and belongs to the process only once touched.
namespace pages {
// A huge page, where there are any.
inline constexpr std::size_t kHuge = std::size_t(2) << 20;
// What is committed at a time, at least.
std::size_t granule();
// nullptr when refused; aligned to kHuge where it can be.
void *reserve(std::size_t bytes);
// Within a reservation, page-aligned.
bool commit(void *at, std::size_t bytes);
// The whole reservation.
void release(void *at, std::size_t bytes);
// A hint; may do nothing.
void prefer_huge(void *at, std::size_t bytes);
// Makes the committed pages of a range at once, as a hint: one call instead
// of a fault a page, where faults cost most (a virtual machine's).
void populate(void *at, std::size_t bytes);
} // namespace pages

// A growing array of plain records that keeps its place: it reserves a large
// range of addresses once and commits more of it as it grows, so growing
// copies nothing and faults in only what is written. Only past its
// reservation does it move, into one twice as large.
//
// capacity() is what is committed; of what lies beyond size(), at most
// kPopulateAtMost bytes of each growth are made ahead of being written.
template <typename T>
class Arena {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    Arena() = default;
    // Takes this much address space at first, in place of the default.
    explicit Arena(std::size_t reserve_bytes) : first_reserve_(reserve_bytes) {}
    Arena(const Arena &) = delete;
    Arena &operator=(const Arena &) = delete;
    Arena(Arena &&other) noexcept { swap(other); }
    Arena &operator=(Arena &&other) noexcept
    {
        Arena(std::move(other)).swap(*this);
        return *this;
    }
    ~Arena()
    {
        if (data_ != nullptr)
            pages::release(data_, reserved_);
    }

    T *data() { return data_; }
    const T *data() const { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    T *begin() { return data_; }
    T *end() { return data_ + size_; }
    const T *begin() const { return data_; }
    const T *end() const { return data_ + size_; }
    T &operator[](std::size_t i) { return data_[i]; }
    const T &operator[](std::size_t i) const { return data_[i]; }
    T &back() { return data_[size_ - 1]; }

    // Commits room for at least n records, in place while the reservation lasts.
    void reserve(std::size_t n)
    {
        if (n > capacity_)
            grow_to(n);
    }
    void make_room(std::size_t more) { reserve(size_ + more); }
    // n more records, not yet written: the caller writes each one.
    T *extend(std::size_t n)
    {
        if (capacity_ - size_ < n)
            grow_to(size_ + n);
        T *at = data_ + size_;
        size_ += n;
        return at;
    }
    void shrink(std::size_t n) { size_ = n < size_ ? n : size_; }
    void push_back(const T &value) { *extend(1) = value; }
    T &emplace_back() { return *new (extend(1)) T{}; }
    // from may lie in the arena itself.
    void append(const T *from, std::size_t n)
    {
        if (n == 0)
            return;
        const auto at = reinterpret_cast<std::uintptr_t>(from);
        const auto base = reinterpret_cast<std::uintptr_t>(data_);
        const bool own = at >= base && at < base + size_ * sizeof(T);
        const std::size_t offset = own ? std::size_t(from - data_) : 0;
        T *to = extend(n);
        std::memcpy(static_cast<void *>(to), own ? data_ + offset : from, n * sizeof(T));
    }
    void append(std::string_view text) requires std::is_same_v<T, char> { append(text.data(), text.size()); }
    void swap(Arena &other) noexcept
    {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
        std::swap(committed_, other.committed_);
        std::swap(reserved_, other.reserved_);
        std::swap(huge_, other.huge_);
        std::swap(first_reserve_, other.first_reserve_);
    }

private:
    // The address space each arena takes at first: enough for any index the
    // memory budget lets live, and nothing next to what a 64-bit system has.
    static constexpr std::size_t kReserve =
        sizeof(void *) >= 8 ? std::size_t(1) << 30 : std::size_t(32) << 20;
    // Below this an arena stays on small pages, so a small index costs no
    // more than it holds.
    static constexpr std::size_t kHugeFrom = std::size_t(4) << 20;
    // Growth is written soon, so its pages are made in one go; not a room
    // reserved far ahead.
    static constexpr std::size_t kPopulateAtMost = std::size_t(16) << 20;

    void grow_to(std::size_t n)
    {
        if (n > max_records())
            throw std::bad_alloc();
        // Growing copies nothing, so an eighth at a time keeps what is
        // committed, and counted against the budget, near what is used.
        n = std::max(n, capacity_ + capacity_ / 8);
        // Huge pages are committed whole: a fault in one committed in part
        // gets small pages.
        const std::size_t bytes =
            round_up(n * sizeof(T), n * sizeof(T) >= kHugeFrom ? pages::kHuge : pages::granule());
        if (bytes > reserved_) {
            move_to_reservation(bytes);
        } else if (!pages::commit(reinterpret_cast<char *>(data_) + committed_, bytes - committed_)) {
            throw std::bad_alloc();
        }
        committed_ = bytes;
        capacity_ = bytes / sizeof(T);
        if (!huge_ && bytes >= kHugeFrom) {
            pages::prefer_huge(data_, reserved_);
            huge_ = true;
        }
        const std::size_t untouched = round_up(size_ * sizeof(T), pages::granule());
        if (untouched < bytes)
            pages::populate(reinterpret_cast<char *>(data_) + untouched,
                            std::min(bytes - untouched, kPopulateAtMost));
    }
    void move_to_reservation(std::size_t bytes)
    {
        std::size_t reserved =
            round_up(data_ == nullptr ? std::max(first_reserve_, bytes) : 2 * bytes, pages::granule());
        void *at = pages::reserve(reserved);
        if (at == nullptr) {
            // Address space is limited here (a cap on the process's size):
            // take just what is asked for, and move more often.
            reserved = bytes;
            at = pages::reserve(reserved);
        }
        if (at == nullptr || !pages::commit(at, bytes)) {
            if (at != nullptr)
                pages::release(at, reserved);
            throw std::bad_alloc();
        }
        if (size_ > 0)
            std::memcpy(at, static_cast<const void *>(data_), size_ * sizeof(T));
        if (data_ != nullptr)
            pages::release(data_, reserved_);
        data_ = static_cast<T *>(at);
        reserved_ = reserved;
        huge_ = false;
    }
    static constexpr std::size_t max_records() { return (std::size_t(-1) / 4) / sizeof(T); }
    static std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

    T *data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;  // records committed
    std::size_t committed_ = 0; // bytes, whole granules
    std::size_t reserved_ = 0;  // bytes of address space
    bool huge_ = false;         // asked for huge pages
    std::size_t first_reserve_ = kReserve;
};

} // namespace finder

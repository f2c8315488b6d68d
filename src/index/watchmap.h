#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace finder {

// Watch ids to folder ids. The system hands ids out in turn and never
// reuses one soon, so a table indexed by id would grow with every watch ever
// set; this one is sized by the watches held: open addressing, linear
// probing, deletion by shifting back (no tombstones).
class WatchMap {
public:
    static constexpr std::uint32_t kNone = UINT32_MAX;

    std::uint32_t find(int watch) const
    {
        if (slots_.empty() || watch < 0)
            return kNone;
        for (std::size_t at = home(watch);; at = next(at)) {
            if (slots_[at].watch == watch)
                return slots_[at].value;
            if (slots_[at].watch < 0)
                return kNone;
        }
    }

    void set(int watch, std::uint32_t value)
    {
        // Up to three quarters full: a short probe still, at a third less
        // room than half full would take.
        if ((size_ + 1) * 4 > slots_.size() * 3)
            rehash(slots_.empty() ? 16 : slots_.size() * 2);
        std::size_t at = home(watch);
        while (slots_[at].watch >= 0 && slots_[at].watch != watch)
            at = next(at);
        if (slots_[at].watch < 0)
            ++size_;
        slots_[at] = {watch, value};
    }

    void erase(int watch)
    {
        if (slots_.empty() || watch < 0)
            return;
        std::size_t at = home(watch);
        while (slots_[at].watch != watch) {
            if (slots_[at].watch < 0)
                return;
            at = next(at);
        }
        // Move back each later entry of the run that may not skip the hole.
        for (std::size_t from = next(at);; from = next(from)) {
            if (slots_[from].watch < 0)
                break;
            const std::size_t want = home(slots_[from].watch);
            if (((from - want) & mask()) >= ((from - at) & mask())) {
                slots_[at] = slots_[from];
                at = from;
            }
        }
        slots_[at] = {};
        --size_;
        if (slots_.size() > 64 && size_ * 8 < slots_.size())
            rehash(slots_.size() / 4);
    }

    template <typename Fn>
    void for_each(Fn &&fn)
    {
        for (Slot &slot : slots_) {
            if (slot.watch >= 0)
                fn(slot.watch, slot.value);
        }
    }

    void clear()
    {
        slots_.clear();
        slots_.shrink_to_fit();
        size_ = 0;
    }
    std::size_t size() const { return size_; }
    std::size_t bytes() const { return slots_.capacity() * sizeof(Slot); }

private:
    struct Slot {
        int watch = -1;
        std::uint32_t value = kNone;
    };

    std::size_t mask() const { return slots_.size() - 1; }
    std::size_t home(int watch) const { return (std::uint32_t(watch) * 2654435761u) & mask(); }
    std::size_t next(std::size_t at) const { return (at + 1) & mask(); }

    void rehash(std::size_t count)
    {
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.assign(count, Slot{});
        size_ = 0;
        for (const Slot &slot : old) {
            if (slot.watch >= 0)
                set(slot.watch, slot.value);
        }
    }

    std::vector<Slot> slots_;
    std::size_t size_ = 0;
};

} // namespace finder

#pragma once
// A seam of the code under test set for the life of the object: its destructor resets it
// (to an empty hook, or to the value it had), so a test that returns early on a failed
// assertion leaves no seam set behind it for the next test.

#include <utility>

namespace ktTest {

template <typename Hook>
class ScopedSeam {
public:
    // Sets the seam through set; resets it to an empty Hook when the object ends.
    template <typename F>
    ScopedSeam(void (*set)(Hook), F&& hook) : m_set(set)
    {
        m_set(Hook(std::forward<F>(hook)));
    }
    ~ScopedSeam() { m_set(Hook{}); }
    ScopedSeam(const ScopedSeam&) = delete;
    ScopedSeam& operator=(const ScopedSeam&) = delete;

private:
    void (*m_set)(Hook);
};

template <typename Hook, typename F>
ScopedSeam(void (*)(Hook), F&&) -> ScopedSeam<Hook>;

// A value the code reads (a limit, a time-out) set for the life of the object, then put back
// through set as it was.
template <typename Value>
class ScopedValue {
public:
    ScopedValue(void (*set)(Value), Value value, Value restored) : m_set(set), m_restored(restored)
    {
        m_set(value);
    }
    ~ScopedValue() { m_set(m_restored); }
    ScopedValue(const ScopedValue&) = delete;
    ScopedValue& operator=(const ScopedValue&) = delete;

private:
    void (*m_set)(Value);
    Value m_restored;
};

} // namespace ktTest

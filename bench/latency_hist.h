// Per-call latency as the calling thread sees it: a tick source read around
// each call, and a histogram of log-linear buckets, so that millions of
// samples per thread take a few tens of KB and every percentile is within
// 1/64 of the value (exact below 128 ticks).
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace latency {

// rdtscp where the TSC is constant and keeps running (the kernel's
// constant_tsc and nonstop_tsc flags); otherwise, and off x86, steady_clock
// in ns. The fence keeps the timed call from starting before the read.
inline bool UseTsc() {
#if defined(__x86_64__) || defined(__i386__)
    static const bool use = [] {
        std::ifstream f("/proc/cpuinfo");
        std::string line;
        while (std::getline(f, line)) {
            if (line.rfind("flags", 0) == 0) {
                auto has = [&](const char* flag) { return (" " + line + " ").find(std::string(" ") + flag + " ") != std::string::npos; };
                return has("rdtscp") && has("constant_tsc") && has("nonstop_tsc");
            }
        }
        return false;
    }();
    return use;
#else
    return false;
#endif
}

inline std::uint64_t Ticks() {
#if defined(__x86_64__) || defined(__i386__)
    if (UseTsc()) {
        unsigned aux;
        const std::uint64_t t = __rdtscp(&aux);
        _mm_lfence();
        return t;
    }
#endif
    return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

inline const char* TimerName() { return UseTsc() ? "rdtscp" : "steady_clock"; }

// Ticks per ns, measured against steady_clock over `span`.
inline double TicksPerNs(std::chrono::milliseconds span) {
    if (!UseTsc()) return 1e9 / static_cast<double>(std::chrono::steady_clock::period::den) *
                          static_cast<double>(std::chrono::steady_clock::period::num);
    const auto c0 = std::chrono::steady_clock::now();
    const std::uint64_t t0 = Ticks();
    std::this_thread::sleep_for(span);
    const auto c1 = std::chrono::steady_clock::now();
    const std::uint64_t t1 = Ticks();
    return static_cast<double>(t1 - t0) / static_cast<double>(std::chrono::nanoseconds(c1 - c0).count());
}

// The step in which the tick source advances, in ticks: the least
// difference between two distinct intervals of back-to-back reads. No
// figure is finer than this.
inline std::uint64_t Granularity() {
    std::vector<std::uint64_t> seen;
    for (int i = 0; i < 10000; ++i) {
        const std::uint64_t a = Ticks(), b = Ticks();
        seen.push_back(b - a);
    }
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    std::uint64_t best = seen.size() > 1 ? ~std::uint64_t{0} : 1;
    for (std::size_t i = 1; i < seen.size(); ++i) best = std::min(best, seen[i] - seen[i - 1]);
    return best;
}

class Histogram {
public:
    void Record(std::uint64_t v) {
        ++counts_[Index(v)];
        ++count_;
        max_ = std::max(max_, v);
    }
    void Merge(const Histogram& o) {
        for (std::size_t i = 0; i < counts_.size(); ++i) counts_[i] += o.counts_[i];
        count_ += o.count_;
        max_ = std::max(max_, o.max_);
    }
    std::uint64_t Count() const { return count_; }
    std::uint64_t Max() const { return max_; }

    // The least value that at least q of the samples do not exceed, as the
    // top of its bucket (never above the largest sample).
    std::uint64_t Percentile(double q) const {
        if (count_ == 0) return 0;
        const auto rank = static_cast<std::uint64_t>(std::max(1.0, q * static_cast<double>(count_) + 0.5));
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < counts_.size(); ++i) {
            seen += counts_[i];
            if (seen >= rank) return std::min(max_, Top(i));
        }
        return max_;
    }

private:
    static constexpr int kSubBits = 6;
    static constexpr std::uint64_t kSub = 1u << kSubBits;

    // Values below 2*kSub have a bucket each; above, each power of two is
    // split into kSub buckets.
    static std::size_t Index(std::uint64_t v) {
        if (v < 2 * kSub) return static_cast<std::size_t>(v);
        const int m = 63 - __builtin_clzll(v);
        const int shift = m - kSubBits;
        return static_cast<std::size_t>(shift) * kSub + static_cast<std::size_t>(v >> shift);
    }
    static std::uint64_t Top(std::size_t i) {
        if (i < 2 * kSub) return i;
        const int shift = static_cast<int>(i / kSub) - 1;
        const std::uint64_t r = i % kSub + kSub;
        return ((r + 1) << shift) - 1;
    }

    std::array<std::uint64_t, (64 - kSubBits) * kSub + kSub> counts_{};
    std::uint64_t count_ = 0, max_ = 0;
};

}  // namespace latency

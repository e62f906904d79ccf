// Progress on standard error: a bar on a terminal, plain lines otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <utility>

namespace kdmtool {

class Progress {
public:
    Progress(std::string what, int64_t total)
        : m_what(std::move(what)), m_total(total), m_tty(::isatty(STDERR_FILENO) != 0),
          m_start(Clock::now()), m_last(m_start) {}

    void Update(int64_t done, bool final = false) {
        const auto now = Clock::now();
        // Short runs that printed no line say nothing at their end either;
        // on a terminal the bar shows the end.
        if (final && !m_tty && !m_printed && now - m_start < std::chrono::seconds(1))
            return;
        if (!final && now - m_last < (m_tty ? std::chrono::milliseconds(100)
                                            : std::chrono::milliseconds(5000)))
            return;
        m_last = now;
        m_printed = true;
        const double seconds = std::chrono::duration<double>(now - m_start).count();
        const double rate = seconds > 0 ? double(done) / seconds : 0;
        std::string left = "?";
        if (rate > 0 && m_total >= 0 && m_total >= done) {
            const int64_t s = int64_t(double(m_total - done) / rate);
            char b[32];
            std::snprintf(b, sizeof b, "%lld:%02lld", static_cast<long long>(s / 60),
                          static_cast<long long>(s % 60));
            left = b;
        }
        // A remote selection may not know its size: the count alone.
        const std::string of = m_total >= 0 ? "/" + std::to_string(m_total) : std::string();
        const std::string ofText = m_total >= 0 ? " of " + std::to_string(m_total) : std::string();
        if (m_tty) {
            const int width = 30;
            const int filled = m_total > 0 ? int(done * width / m_total) : width;
            std::string bar(size_t(filled), '#');
            bar.append(size_t(width - filled), '.');
            std::fprintf(stderr, "\r%s [%s] %lld%s %.0f/s %s left ", m_what.c_str(), bar.c_str(),
                         static_cast<long long>(done), of.c_str(), rate, left.c_str());
            if (final)
                std::fputc('\n', stderr);
        } else {
            std::fprintf(stderr, "%s: %lld%s, %.0f/s, %s left\n", m_what.c_str(),
                         static_cast<long long>(done), ofText.c_str(), rate, left.c_str());
        }
        std::fflush(stderr);
    }

private:
    using Clock = std::chrono::steady_clock;
    std::string m_what;
    bool m_printed = false;
    int64_t m_total;
    bool m_tty;
    Clock::time_point m_start;
    Clock::time_point m_last;
};

} // namespace kdmtool

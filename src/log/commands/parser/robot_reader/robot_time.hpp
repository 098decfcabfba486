// Robot Framework time stamps ("20240102 14:15:16.123") and the texts the
// readers write for them: the interpreter's `str(datetime)` and
// `str(timedelta)`, reproduced exactly.
//
// Only the canonical shape (eight date digits, a blank, two-digit hours,
// minutes and seconds, a point and one to six fraction digits, every field in
// range) is read here; anything else returns nothing, and the caller asks the
// interpreter's `strptime`, which either accepts the text or raises its own
// error. Pure C++: safe to call without the GIL.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

namespace vyrex::robot_reader::robot_time {

struct Stamp {
    int year, month, day, hour, minute, second, microsecond;
};

inline bool is_leap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

inline int days_in_month(int y, int m) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// Days from 0001-01-01 (the proleptic Gregorian ordinal, minus one).
inline int64_t days_before(int y, int m, int d) {
    int64_t py = y - 1;
    int64_t n = py * 365 + py / 4 - py / 100 + py / 400;
    for (int i = 1; i < m; ++i) n += days_in_month(y, i);
    return n + d - 1;
}

inline int64_t to_microseconds(const Stamp& s) {
    int64_t seconds = days_before(s.year, s.month, s.day) * 86400 + s.hour * 3600 + s.minute * 60 + s.second;
    return seconds * 1000000 + s.microsecond;
}

namespace detail {
inline bool digits(std::string_view t, size_t at, size_t n, int& out) {
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
        char c = t[i];
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    return true;
}
}  // namespace detail

// "YYYYMMDD HH:MM:SS.f" .. "YYYYMMDD HH:MM:SS.ffffff", every field valid.
inline std::optional<Stamp> parse_canonical(std::string_view t) {
    if (t.size() < 19 || t.size() > 24) return std::nullopt;
    if (t[8] != ' ' || t[11] != ':' || t[14] != ':' || t[17] != '.') return std::nullopt;
    Stamp s{};
    using detail::digits;
    if (!digits(t, 0, 4, s.year) || !digits(t, 4, 2, s.month) || !digits(t, 6, 2, s.day) || !digits(t, 9, 2, s.hour) ||
        !digits(t, 12, 2, s.minute) || !digits(t, 15, 2, s.second))
        return std::nullopt;
    size_t fraction = t.size() - 18;
    int value = 0;
    if (!digits(t, 18, fraction, value)) return std::nullopt;
    for (size_t i = fraction; i < 6; ++i) value *= 10;  // leading digits of the microseconds
    s.microsecond = value;
    if (s.year < 1 || s.month < 1 || s.month > 12 || s.day < 1 || s.day > days_in_month(s.year, s.month) ||
        s.hour > 23 || s.minute > 59 || s.second > 59)
        return std::nullopt;
    return s;
}

// A short text built in place (the texts here are at most 40 characters).
struct Text {
    char data[48];
    size_t size = 0;
    void add(char c) { data[size++] = c; }
    void add(std::string_view s) {
        for (char c : s) data[size++] = c;
    }
    // `value` as exactly `width` digits, zero-padded.
    void add(int64_t value, int width) {
        for (int i = width - 1; i >= 0; --i) {
            data[size + i] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
        size += static_cast<size_t>(width);
    }
    // `value` in decimal, unpadded, with its sign.
    void add_signed(int64_t value) {
        size +=
            static_cast<size_t>(std::snprintf(data + size, sizeof data - size, "%lld", static_cast<long long>(value)));
    }
    std::string_view view() const { return {data, size}; }
};

// str(datetime): "YYYY-MM-DD HH:MM:SS", with ".ffffff" when there are microseconds.
inline Text datetime_text(const Stamp& s) {
    Text out;
    out.add(s.year, 4);
    out.add('-');
    out.add(s.month, 2);
    out.add('-');
    out.add(s.day, 2);
    out.add(' ');
    out.add(s.hour, 2);
    out.add(':');
    out.add(s.minute, 2);
    out.add(':');
    out.add(s.second, 2);
    if (s.microsecond) {
        out.add('.');
        out.add(s.microsecond, 6);
    }
    return out;
}

// str(timedelta) of a span in microseconds: days (floored, so a negative span
// is a negative day count and a non-negative time of day), then H:MM:SS and
// the microseconds when there are any.
inline Text timedelta_text(int64_t microseconds) {
    constexpr int64_t per_day = 86400LL * 1000000;
    int64_t days = microseconds / per_day;
    int64_t rest = microseconds % per_day;
    if (rest < 0) {
        rest += per_day;
        --days;
    }
    int64_t seconds = rest / 1000000;
    int64_t micro = rest % 1000000;
    Text out;
    if (days) {
        out.add_signed(days);
        out.add(days == 1 || days == -1 ? std::string_view(" day, ") : std::string_view(" days, "));
    }
    int64_t hours = seconds / 3600;
    out.add(hours, hours < 10 ? 1 : 2);
    out.add(':');
    out.add(seconds / 60 % 60, 2);
    out.add(':');
    out.add(seconds % 60, 2);
    if (micro) {
        out.add('.');
        out.add(micro, 6);
    }
    return out;
}

}  // namespace vyrex::robot_reader::robot_time

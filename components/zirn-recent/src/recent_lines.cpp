// The line format and the times of the recent logs. Kept apart from the file
// handling so that nlohmann/json is compiled once.
#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "zirn/recent.h"

namespace zirn {

namespace {

void append_json_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0xF]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

template <size_t N>
std::string object_text(const std::array<std::pair<const char*, const std::string*>, N>& members) {
    std::string out = "{";
    for (size_t i = 0; i < N; ++i) {
        if (i) out.push_back(',');
        append_json_string(out, members[i].first);
        out.push_back(':');
        append_json_string(out, *members[i].second);
    }
    out.push_back('}');
    return out;
}

using json = nlohmann::json;

// Collects the named string members of one object, or the values of one
// array of exactly that many strings, without building a document.
template <size_t N>
struct RecordReader : nlohmann::json_sax<json> {
    const std::array<const char*, N>& names;
    std::array<std::optional<std::string>, N> values;
    int depth = 0;
    bool is_array = false;
    size_t array_count = 0;
    int member = -1;  // the listed member whose value comes next, at depth 1
    bool bad = false;

    explicit RecordReader(const std::array<const char*, N>& n) : names(n) {}

    // A value at depth 1: only strings are taken, and only for listed places.
    bool value(std::optional<std::string> text) {
        if (depth == 0) return bad = true, false;  // a bare value is no record
        if (depth != 1) return true;
        if (is_array) {
            if (array_count >= N || !text) return bad = true, false;
            values[array_count++] = std::move(text);
            return true;
        }
        if (member >= 0) {
            if (!text) return bad = true, false;
            values[member] = std::move(text);
            member = -1;
        }
        return true;
    }

    bool null() override { return value(std::nullopt); }
    bool boolean(bool) override { return value(std::nullopt); }
    bool number_integer(number_integer_t) override { return value(std::nullopt); }
    bool number_unsigned(number_unsigned_t) override { return value(std::nullopt); }
    bool number_float(number_float_t, const string_t&) override { return value(std::nullopt); }
    bool string(string_t& s) override { return value(std::move(s)); }
    bool binary(binary_t&) override { return value(std::nullopt); }

    bool open(bool array) {
        if (depth == 1 && (is_array || member >= 0)) return bad = true, false;  // a listed place holds no string
        if (depth == 0) is_array = array;
        ++depth;
        return true;
    }
    bool start_object(std::size_t) override { return open(false); }
    bool start_array(std::size_t) override { return open(true); }
    bool end_object() override { return --depth, true; }
    bool end_array() override { return --depth, true; }

    bool key(string_t& k) override {
        if (depth != 1) return true;
        member = -1;
        for (size_t i = 0; i < N; ++i)
            if (k == names[i]) {
                if (values[i]) return bad = true, false;  // given twice
                member = static_cast<int>(i);
            }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return bad = true, false;
    }

    std::optional<std::array<std::string, N>> result() const {
        if (bad) return std::nullopt;
        std::array<std::string, N> out;
        for (size_t i = 0; i < N; ++i) {
            if (!values[i]) return std::nullopt;
            out[i] = *values[i];
        }
        return out;
    }
};

template <size_t N>
std::optional<std::array<std::string, N>> read_record(std::string_view text, const std::array<const char*, N>& names) {
    RecordReader<N> reader(names);
    bool ok = json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json, true);
    if (!ok) return std::nullopt;
    return reader.result();
}

constexpr std::array<const char*, 4> kEntryNames{"app", "path", "title", "opened"};
constexpr std::array<const char*, 2> kForgetNames{"path", "forget"};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

unsigned days_in_month(int64_t y, unsigned m) {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

}  // namespace

std::string recent_entry_json(const RecentEntry& e) {
    return object_text<4>({{{"app", &e.app}, {"path", &e.path}, {"title", &e.title}, {"opened", &e.opened}}});
}

std::string forget_entry_json(const ForgetEntry& e) {
    return object_text<2>({{{"path", &e.path}, {"forget", &e.forget}}});
}

std::optional<RecentEntry> parse_recent_entry(std::string_view text) {
    auto v = read_record(text, kEntryNames);
    if (!v) return std::nullopt;
    return RecentEntry{std::move((*v)[0]), std::move((*v)[1]), std::move((*v)[2]), std::move((*v)[3])};
}

std::optional<ForgetEntry> parse_forget_entry(std::string_view text) {
    auto v = read_record(text, kForgetNames);
    if (!v) return std::nullopt;
    return ForgetEntry{std::move((*v)[0]), std::move((*v)[1])};
}

std::vector<std::string_view> split_log_lines(std::string_view content) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < content.size()) {
        size_t lf = content.find('\n', start);
        if (lf == std::string_view::npos) {
            lines.push_back(content.substr(start));
            break;
        }
        size_t end = (lf > start && content[lf - 1] == '\r') ? lf - 1 : lf;
        lines.push_back(content.substr(start, end - start));
        start = lf + 1;
    }
    return lines;
}

std::optional<Instant> parse_rfc3339(std::string_view s) {
    size_t i = 0;
    auto digits = [&](size_t n, int64_t& out) {
        if (i + n > s.size()) return false;
        out = 0;
        for (size_t k = 0; k < n; ++k) {
            char c = s[i + k];
            if (c < '0' || c > '9') return false;
            out = out * 10 + (c - '0');
        }
        i += n;
        return true;
    };
    auto expect = [&](auto accepts) {
        if (i >= s.size() || !accepts(s[i])) return false;
        ++i;
        return true;
    };
    auto is = [](char want) { return [want](char c) { return c == want; }; };

    int64_t year, month, day, hour, minute, second;
    if (!digits(4, year) || !expect(is('-')) || !digits(2, month) || !expect(is('-')) || !digits(2, day)) return std::nullopt;
    if (!expect([](char c) { return c == 'T' || c == 't' || c == ' '; })) return std::nullopt;
    if (!digits(2, hour) || !expect(is(':')) || !digits(2, minute) || !expect(is(':')) || !digits(2, second))
        return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, static_cast<unsigned>(month))) return std::nullopt;
    if (hour > 23 || minute > 59 || second > 60) return std::nullopt;

    int64_t nanos = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        size_t first = i;
        int64_t scale = 100000000;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            nanos += (s[i] - '0') * scale;  // digits past the ninth do not count
            scale /= 10;
            ++i;
        }
        if (i == first) return std::nullopt;
    }

    int64_t offset = 0;
    if (expect([](char c) { return c == 'Z' || c == 'z'; })) {
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        int sign = s[i] == '-' ? -1 : 1;
        ++i;
        int64_t oh, om;
        if (!digits(2, oh) || !expect(is(':')) || !digits(2, om) || oh > 23 || om > 59) return std::nullopt;
        offset = sign * (oh * 3600 + om * 60);
    } else {
        return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;

    if (second == 60) second = 59, nanos += 1000000000;
    int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    return Instant{days * 86400 + hour * 3600 + minute * 60 + second - offset, nanos};
}

std::string format_utc_seconds(int64_t seconds) {
    int64_t days = seconds / 86400, rest = seconds % 86400;
    if (rest < 0) rest += 86400, days -= 1;
    int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(y), m, d,
                  static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                  static_cast<long long>(rest % 60));
    return buf;
}

}  // namespace zirn

/*
 * Filters a tar stream in chunks of whatever size, emptying chosen environment variables in the
 * JSON configurations it carries. feed() buffers input in pending_ and moves between header, data,
 * held and trailer states; on_header() picks the state for an entry, and on_held() emits a
 * buffered entry once it is complete, rewritten where needed. Headers of held entries wait too,
 * since their size field may change. Errors are sticky, so finish() must be asked after the last
 * chunk whether the output can be used.
 */
#include "engine/image_archive.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace tavrin {

namespace json = boost::json;

namespace {

constexpr size_t kBlock = 512;
// Configuration files are a few kilobytes; anything larger is a layer.
constexpr unsigned long long kMaxHeld = 16ull * 1024 * 1024;

// Rounds up to whole tar blocks: 0 stays 0, 1 gives 512 and 513 gives 1024. header_size() returns
// less than 2^63, so the addition cannot wrap.
unsigned long long padded(unsigned long long size) { return (size + kBlock - 1) / kBlock * kBlock; }

// The size field: octal digits, or base-256 with the high bit of its first byte set.
std::optional<unsigned long long> header_size(std::string_view h) {
    std::string_view field = h.substr(124, 12);
    unsigned long long n = 0;
    if (static_cast<unsigned char>(field[0]) & 0x80) {
        for (size_t i = 0; i < field.size(); ++i) {
            unsigned char b = static_cast<unsigned char>(field[i]);
            if (i == 0) b &= 0x7f;
            // Tested before the shift by 8, so the result stays below 2^63; a larger number counts
            // as unreadable.
            if (n >> 55) return std::nullopt;
            n = (n << 8) | b;
        }
        return n;
    }
    // Leading spaces are skipped and the first non-octal character ends the number: "00000001750"
    // reads as 1000. A field without digits is unreadable, not zero.
    size_t i = 0;
    while (i < field.size() && field[i] == ' ') ++i;
    bool digits = false;
    for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i) {
        if (n >> 60) return std::nullopt;
        n = n * 8 + static_cast<unsigned>(field[i] - '0');
        digits = true;
    }
    if (!digits) return std::nullopt;
    return n;
}

// A name that fills its field has no NUL, so each field is cut at its first NUL or at its full
// length. In ustar headers a non-empty prefix goes in front: "a" and "b" give "a/b".
std::string header_name(std::string_view h) {
    auto field = [&](size_t at, size_t len) {
        std::string_view f = h.substr(at, len);
        return std::string(f.substr(0, f.find('\0')));
    };
    std::string name = field(0, 100);
    if (h.substr(257, 5) == "ustar") {
        std::string prefix = field(345, 155);
        if (!prefix.empty()) name = prefix + "/" + name;
    }
    return name;
}

// The header with a new size and its checksum made again.
std::string with_size(std::string h, unsigned long long size) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%011llo", size);
    std::memcpy(h.data() + 124, digits, 11);
    h[135] = '\0';
    // The tar checksum is the sum of all header bytes with its own field counted as spaces, so the
    // blanks must be in place, and the new size written, before summing.
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(digits, sizeof digits, "%06o", sum);
    std::memcpy(h.data() + 148, digits, 6);
    h[154] = '\0';
    h[155] = ' ';
    return h;
}

bool all_zero(std::string_view block) {
    return std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; });
}

}  // namespace

EnvScrubbingArchive::EnvScrubbingArchive(std::vector<std::string> names) : names_(std::move(names)) {}

std::optional<std::string> EnvScrubbingArchive::scrub_config(std::string_view text,
                                                             const std::vector<std::string>& names) {
    boost::system::error_code ec;
    json::value doc = json::parse(text, ec);
    if (ec || !doc.is_object()) return std::nullopt;
    bool changed = false;
    for (const char* key : {"config", "container_config"}) {
        json::value* part = doc.as_object().if_contains(key);
        if (!part || !part->is_object()) continue;
        json::value* env = part->as_object().if_contains("Env");
        if (!env || !env->is_array()) continue;
        for (json::value& entry : env->as_array()) {
            if (!entry.is_string()) continue;
            std::string_view pair = entry.get_string();
            std::string_view name = pair.substr(0, pair.find('='));
            if (pair.size() == name.size() + 1) continue;  // already empty
            if (std::find(names.begin(), names.end(), name) == names.end()) continue;
            // `name` points into the entry's own string; the new text is built in full before the
            // assignment replaces it. "KEY=abc" becomes "KEY=".
            entry = std::string(name) + "=";
            changed = true;
        }
    }
    // Returning the original text rather than serializing it again lets on_held() see no
    // difference and pass the entry on byte for byte.
    if (!changed) return std::string(text);
    return json::serialize(doc);
}

std::string EnvScrubbingArchive::feed(std::string_view chunk) {
    std::string out;
    if (error_) return out;
    pending_.append(chunk);
    size_t used = 0;
    for (;;) {
        std::string_view rest = std::string_view(pending_).substr(used);
        if (state_ == State::trailer) {
            out.append(rest);
            used = pending_.size();
            break;
        }
        if (state_ == State::data) {
            // The minimum is taken in the wide type before narrowing, so n never exceeds the bytes
            // at hand.
            size_t n = static_cast<size_t>(std::min<unsigned long long>(remaining_, rest.size()));
            out.append(rest.substr(0, n));
            used += n;
            remaining_ -= n;
            if (remaining_ == 0) state_ = State::header;
            if (n == rest.size()) break;
            continue;
        }
        if (state_ == State::held) {
            // Nothing of a held entry is consumed until its data and padding are all here; until
            // then it stays in pending_ across calls.
            if (rest.size() < remaining_) break;
            std::string data(rest.substr(0, static_cast<size_t>(remaining_)));
            used += static_cast<size_t>(remaining_);
            std::swap(pending_, data);  // on_held reads the entry from pending_
            on_held(out);
            std::swap(pending_, data);
            // Output gathered during this call is dropped as well, but bytes returned by earlier
            // calls have already gone on.
            if (error_) return {};
            continue;
        }
        if (rest.size() < kBlock) break;
        // Copied because pending_ is trimmed at the end of the call, while a held entry's header
        // is needed until its data is complete.
        header_ = std::string(rest.substr(0, kBlock));
        used += kBlock;
        on_header(out);
        if (error_) return {};
    }
    pending_.erase(0, used);
    return out;
}

void EnvScrubbingArchive::on_header(std::string& out) {
    if (all_zero(header_)) {
        // The end of the archive: the zero blocks and whatever follows them.
        whole_ = true;
        state_ = State::trailer;
        out.append(header_);
        return;
    }
    std::optional<unsigned long long> size = header_size(header_);
    if (!size) {
        error_ = "the image archive has an entry of no readable size";
        return;
    }
    char type = header_[156];
    bool regular = type == '0' || type == '\0';
    std::string name = header_name(header_);
    bool layer = name.ends_with("layer.tar");
    bool extends_next = type == 'x' || type == 'g' || type == 'L' || type == 'K';
    // Small regular entries are held whatever their name, as the name does not tell which one is a
    // configuration; scrub_config() decides by content. extended_ is left as it is here so that
    // on_held() can still see it.
    if (regular && !layer && *size <= kMaxHeld) {
        held_size_ = *size;
        remaining_ = padded(*size);
        state_ = remaining_ ? State::held : State::header;
        // An empty entry has no data to wait for, so its header goes out at once and uses up any
        // preceding extension.
        if (!remaining_) {
            out.append(header_);
            extended_ = false;
        }
        return;
    }
    out.append(header_);
    extended_ = extends_next;
    remaining_ = padded(*size);
    state_ = remaining_ ? State::data : State::header;
}

// pending_ holds the held entry's data and padding.
void EnvScrubbingArchive::on_held(std::string& out) {
    state_ = State::header;
    std::string_view data = std::string_view(pending_).substr(0, static_cast<size_t>(held_size_));
    std::optional<std::string> scrubbed = scrub_config(data, names_);
    bool extended = std::exchange(extended_, false);
    // No result means the data is not a JSON object, such as a manifest that is an array or a
    // small layer; it passes through with its original header and padding.
    if (!scrubbed || *scrubbed == data) {
        out.append(header_);
        out.append(pending_);
        return;
    }
    if (extended) {
        // An extended header may give the entry another size; rewriting
        // around it is not attempted.
        error_ = "the image archive has a configuration this tool cannot rewrite";
        return;
    }
    out.append(with_size(header_, scrubbed->size()));
    out.append(*scrubbed);
    // Padding follows the new size: 700 bytes scrubbed to 650 get 374 zeros, filling 1024. An
    // exact multiple of 512 gets none.
    out.append(static_cast<size_t>(padded(scrubbed->size()) - scrubbed->size()), '\0');
}

std::optional<std::string> EnvScrubbingArchive::finish() const {
    if (error_) return error_;
    // Input that stops inside an entry, or between entries before a zero block, fails here; a held
    // entry cut short was never emitted.
    if (!whole_ || state_ != State::trailer) return std::string("the image archive ended early");
    return std::nullopt;
}

}  // namespace tavrin

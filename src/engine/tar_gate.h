// A tar stream from a peer that is not trusted, judged header by header while
// it passes through on its way to the local tar that unpacks it. Only what
// the server's GNU tar writes for one item is let through: regular files,
// folders, symbolic and hard links, and GNU long names. A member that could
// land outside the folder it is unpacked into (an absolute name, a ".."
// component, a path through a link that an earlier member made, a member
// outside the one expected item) stops the stream before its header is
// passed on, so the unpacking tar never sees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>

namespace tavrin {

// Why a stream was stopped; the text names the member.
struct TarRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class TarGate {
public:
    // Every member must be `top` itself or lie under it. A `top` of "."
    // takes the stream of a folder's contents, packed as "tar -C dir .".
    explicit TarGate(std::string top);

    // Takes the next bytes of the stream and appends to `out` those that may
    // go on now (a header is held back until it is whole and judged). Raises
    // TarRefused at the first member that must not be unpacked; bytes after
    // the end-of-archive blocks are dropped.
    void feed(std::string_view in, std::string& out);

    // Whether the end-of-archive block has been seen (a stream that stops
    // before it was cut short).
    bool ended() const { return state_ == State::ended; }

private:
    enum class State { header, data, long_text, ended };
    void judge_header(std::string_view block, std::string& out);
    void check_path(std::string_view path, std::string_view what) const;

    std::string top_;
    State state_ = State::header;
    std::string block_;          // a header not yet whole
    uint64_t remaining_ = 0;     // bytes of the current member's data, padding included
    std::string long_text_;      // a GNU long name or link name being read
    char long_kind_ = 0;         // 'L' or 'K' while one is read
    uint64_t long_size_ = 0;     // its size without padding
    std::string long_name_;      // the name the next header takes
    std::string long_link_;      // the link name the next header takes
    std::unordered_set<std::string> links_;  // members that are symbolic links
    size_t link_bytes_ = 0;
};

}  // namespace tavrin

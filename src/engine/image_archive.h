// Rewrites the configuration files inside an image archive as the engine's
// "save" writes it (a tar stream), on its way to "load", so that named
// variables of the image's environment arrive empty. Only the small JSON
// files are held in memory; layers pass through as they come.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

class EnvScrubbingArchive {
public:
    explicit EnvScrubbingArchive(std::vector<std::string> names);

    // The bytes to pass on for `chunk` (possibly none yet, possibly more than
    // came in). After an error it passes nothing.
    std::string feed(std::string_view chunk);
    // At the end of the input: none when the archive was whole and every
    // configuration could be rewritten; otherwise why not.
    std::optional<std::string> finish() const;

    // The configuration JSON with each variable of `names` emptied in the
    // "Env" of its "config" and "container_config"; none when `text` is not
    // a JSON object. Text that is an object without them comes back unchanged.
    static std::optional<std::string> scrub_config(std::string_view text, const std::vector<std::string>& names);

private:
    enum class State { header, data, held, trailer };

    void on_header(std::string& out);
    void on_held(std::string& out);

    std::vector<std::string> names_;
    std::string pending_;
    State state_ = State::header;
    unsigned long long remaining_ = 0;  // bytes of the current entry, padding included
    std::string header_;                // the header of a held entry
    unsigned long long held_size_ = 0;
    bool extended_ = false;             // the last header extends the next one
    bool whole_ = false;
    std::optional<std::string> error_;
};

}  // namespace tavrin

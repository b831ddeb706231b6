// The one error type of the program's own code. Handlers raise it; only the
// frame prints it.
#pragma once

#include <exception>
#include <string>

namespace tavrin {

struct CliError : std::exception {
    enum class Kind { Failed, Usage };
    Kind kind;
    int code;  // exit status; always 2 for Usage
    std::string message;
    // A line of its own after the failure's (never in the message itself,
    // whose line breaks are shown as characters): what else the user should know.
    std::string note;
    // A lock another command kept past the wait (status 75): best-effort
    // writers, which shrug off other failures, pass this one on.
    bool busy = false;

    CliError(Kind k, int c, std::string m) : kind(k), code(c), message(std::move(m)) {}
    const char* what() const noexcept override { return message.c_str(); }
    bool is_usage() const { return kind == Kind::Usage; }
};

// A failure with its exit status.
inline CliError Failed(int code, std::string message) {
    return CliError(CliError::Kind::Failed, code, std::move(message));
}
// The failure with a note on a line of its own after it.
inline CliError with_note(CliError e, std::string note) {
    e.note = std::move(note);
    return e;
}
// A lock another command kept past the wait: status 75, with a message that
// names what is busy (a box, the secret store) and says why.
inline CliError Busy(std::string message) {
    CliError e(CliError::Kind::Failed, 75, std::move(message));
    e.busy = true;
    return e;
}
// A bad command line (exit status 2).
inline CliError Usage(std::string message) {
    return CliError(CliError::Kind::Usage, 2, std::move(message));
}

}  // namespace tavrin

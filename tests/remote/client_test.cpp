// The client's pure pieces: which command lines forward standard input and
// which cannot be sent, the tunnel's command line, --address values and the
// install command.
#include "cli/error.h"
#include "remote/client.h"
#include "remote/host_cmd.h"
#include "remote/tunnel.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

// Pins the results of the helpers that turn words, host records and address text into something to
// run or to refuse. Each test passes literal values in and compares the outcome, often a whole
// argument list or message, so one changed word or a different order fails. Where there are many
// inputs they sit in a table and one loop checks them; refusals arrive either as a thrown CliError
// or as returned text. Only the live tunnel check and the install overrides look past their
// arguments, at a process and at the environment.
TEST(CommandNeedsStdin, ByFlagCommandAndSubcommand) {
    using V = std::vector<std::string>;
    struct Case {
        V argv;
        bool reads;
    };
    // The word --stdin counts wherever it stands, even after "--" where it belongs to grep.
    // Command names must match whole, so "secret" is not "secrets", and an empty leading word or a
    // flag between command and subcommand is stepped over. An empty command line reads nothing.
    const std::vector<Case> cases = {
        {{"exec", "dev", "--stdin", "--", "cat"}, true},
        {{"exec", "dev", "--", "grep", "--stdin"}, true},
        {{"--json", "ssh", "dev"}, true},
        {{"shell", "dev"}, true},
        {{"mosh", "dev"}, false},
        {{"secrets", "set", "API_KEY"}, true},
        {{"secrets", "--yes", "set", "X"}, true},
        {{"", "secrets", "set", "X"}, true},
        {{"secret", "set", "X"}, false},
        {{"secrets", "ls"}, false},
        {{"exec", "dev", "--", "cat"}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.argv));
        EXPECT_EQ(command_needs_stdin(c.argv), c.reads);
    }
    // Words that start with a dash are dropped wherever they stand, so these six words leave
    // secrets, set and NAME as first, second and third.
    CommandWords w = command_words({"--json", "secrets", "-y", "set", "--x", "NAME"});
    EXPECT_EQ(w.command, "secrets");
    EXPECT_EQ(w.sub, "set");
    EXPECT_EQ(w.third, "NAME");
}

TEST(Tunnel, ItsWordsAndTheForward) {
    HostRecord h;
    h.name = "prod";
    h.target = "me@server";
    h.local_port = 40123;
    h.remote_port = 7373;
    EXPECT_EQ(forward_spec(h), "127.0.0.1:40123:127.0.0.1:7373");
    // Nothing about the connection itself (ciphers and the like) is set, so
    // the user's ssh config decides it; only multiplexing is turned off, and
    // neither a local command nor a remote one of the config's takes the
    // tunnel's place. Nothing that carries the user's credentials or opens
    // channels back (agent, X11, delegated Kerberos tickets, a tun device)
    // rides along, whatever the config says.
    EXPECT_EQ(tunnel_args(h, tunnel_form::session),
              (std::vector<std::string>{"-T", "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes", "-o",
                                        "ServerAliveInterval=30", "-o", "StrictHostKeyChecking=accept-new", "-o",
                                        "ControlPath=none", "-o", "ForwardAgent=no", "-o", "ForwardX11=no", "-o",
                                        "ForwardX11Trusted=no", "-o", "GSSAPIDelegateCredentials=no", "-o", "Tunnel=no",
                                        "-o", "PermitLocalCommand=no", "-o", "RemoteCommand=cat",
                                        "-L", "127.0.0.1:40123:127.0.0.1:7373", "me@server"}));
    // This form differs from the session form in two places: -N replaces -T, and RemoteCommand is
    // none instead of cat. With -N ssh runs nothing remotely, while cat holds a session open until
    // its input ends.
    EXPECT_EQ(tunnel_args(h, tunnel_form::forward_only),
              (std::vector<std::string>{"-N", "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes", "-o",
                                        "ServerAliveInterval=30", "-o", "StrictHostKeyChecking=accept-new", "-o",
                                        "ControlPath=none", "-o", "ForwardAgent=no", "-o", "ForwardX11=no", "-o",
                                        "ForwardX11Trusted=no", "-o", "GSSAPIDelegateCredentials=no", "-o", "Tunnel=no",
                                        "-o", "PermitLocalCommand=no", "-o", "RemoteCommand=none",
                                        "-L", "127.0.0.1:40123:127.0.0.1:7373", "me@server"}));
    // A host whose daemon has a socket is forwarded to it, never to the port.
    h.remote_socket = "/home/me/.tavrin/serve-7373.sock";
    // The record still has remote_port 7373 here, so this shows that a non-empty socket path wins
    // over the port.
    EXPECT_EQ(forward_spec(h), "127.0.0.1:40123:/home/me/.tavrin/serve-7373.sock");
    for (tunnel_form form : {tunnel_form::session, tunnel_form::forward_only}) {
        std::vector<std::string> args = tunnel_args(h, form);
        // The sizes are unsigned, so with fewer than three words the subtractions below would wrap
        // round and index far out of range; ASSERT stops the test first.
        ASSERT_GE(args.size(), 3u);
        EXPECT_EQ(args[args.size() - 3], "-L");
        EXPECT_EQ(args[args.size() - 2], "127.0.0.1:40123:/home/me/.tavrin/serve-7373.sock");
    }
    EXPECT_NO_THROW(refuse_option_target("me@server"));
    try {
        // The blank before the dash matters: the refusal must look past leading white space, and
        // the message must quote the target with that blank kept.
        refuse_option_target(" -oProxyCommand=x");
        ADD_FAILURE() << "an option target must be refused";
    } catch (const CliError& e) {
        EXPECT_EQ(e.code, 1);
        EXPECT_EQ(e.message, "bad ssh target ' -oProxyCommand=x'");
    }
}

TEST(TunnelIdentity, OnlyALiveProcessCarryingTheForward) {
    HostRecord h;
    h.local_port = 40123;
    h.remote_port = 7373;
    h.tunnel_pid = 0;
    // Pid 0 stands for no tunnel and must give false.
    EXPECT_FALSE(test::run([&] { return tunnel_is_running(h); }));
    h.tunnel_pid = ::getpid();  // alive, but no forward on its command line
    // A live pid alone is not enough, since a recorded number may by now belong to an unrelated
    // process; the command line has to carry the forward as well.
    EXPECT_FALSE(test::run([&] { return tunnel_is_running(h); }));
}

TEST(NonUtf8Words, RefusedWithTheBytesShown) {
    struct Case {
        std::vector<std::string> argv;
        std::optional<std::string> shown;  // the word as the message shows it
    };
    // Valid UTF-8 passes, a tab included, so control characters alone are no ground for refusal.
    // Once a word is refused, its bad bytes and its control bytes are shown as \x escapes while
    // valid characters stay readable: in the last row the accented letter survives and 1b and ff
    // are escaped.
    const std::vector<Case> cases = {
        {{"exec", "dev", "--", "ls", "caf\xc3\xa9", "tab\there"}, std::nullopt},
        {{"exec", "dev", "--", "ls", "caf\xe9"}, "caf\\xe9"},
        {{"ls", "\xe2\x82"}, "\\xe2\\x82"},  // a character cut short
        {{"ls", "\xc3\xa9\x1b\xff"}, "\xc3\xa9\\x1b\\xff"},
    };
    for (const Case& c : cases) {
        std::optional<std::string> refusal = non_utf8_word_refusal(c.argv, "prod");
        if (!c.shown) {
            // The streamed dereference is evaluated only when the expectation fails, which is when
            // a refusal exists.
            EXPECT_FALSE(refusal) << *refusal;
            continue;
        }
        // A missing refusal becomes an empty string here, so it shows up as a mismatch instead of
        // a read of an empty optional.
        EXPECT_EQ(refusal.value_or(""),
                  "the word '" + *c.shown + "' is not valid UTF-8; commands for host 'prod' must be UTF-8 text");
    }
}

TEST(ParseAddress, HostAndPortOrUsage) {
    struct Case {
        std::string text;
        std::string host;
        int port;
        std::string error;
    };
    // Hexadecimal ports are accepted: 0x1ccd is 4096 + 3072 + 192 + 13 = 7373. The port text is
    // judged before the empty host, which is why ":x" reports a bad port but ":7373" reports the
    // expected form. 0 and 65536 lie just outside the range on either side.
    const std::vector<Case> cases = {
        {"127.0.0.1:7373", "127.0.0.1", 7373, ""},
        {"localhost:0x1ccd", "localhost", 7373, ""},
        {"10.0.0.5:7373", "10.0.0.5", 7373, ""},
        {"[::1]:7373", "", 0, "--address expects HOST:PORT"},
        {"127.0.0.1", "", 0, "--address expects HOST:PORT"},
        {":7373", "", 0, "--address expects HOST:PORT"},
        {":x", "", 0, "bad port in --address ':x'"},
        {"127.0.0.1:x", "", 0, "bad port in --address '127.0.0.1:x'"},
        {"127.0.0.1:0", "", 0, "bad port in --address '127.0.0.1:0' (1-65535)"},
        {"127.0.0.1:65536", "", 0, "bad port in --address '127.0.0.1:65536' (1-65535)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            auto [host, port] = parse_address(c.text);
            // A row that should fail but returns is caught here, because its expected error is not
            // empty; a good row that throws fails in the handler for the opposite reason.
            EXPECT_EQ(c.error, "");
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        } catch (const CliError& e) {
            EXPECT_TRUE(e.is_usage());
            EXPECT_EQ(e.message, c.error);
        }
    }
}

TEST(InstallCommand, ChecksTheDigestBeforeBashRunsTheScript) {
    // The digest goes in as upper case and is expected back in lower case, since the shell's =
    // compares text and case would count.
    std::string cmd = install_command("https://example.test/i.sh", "ABCDEF");
    EXPECT_EQ(cmd.rfind("sh -c '", 0), 0u);
    // After the quoted script, sh takes the first word as $0, so the URL is $1 and the digest is
    // $2, the name the check below uses.
    EXPECT_NE(cmd.find("' sh 'https://example.test/i.sh' 'abcdef'"), std::string::npos) << cmd;
    // A digest check that is absent yields npos, the largest value, so this fails for that as well
    // as for the wrong order.
    EXPECT_LT(cmd.find("[ \"$h\" = \"$2\" ]"), cmd.find("bash \"$f\""));

    test::scoped_env url("TAVRIN_INSTALL_URL", "file:///x");
    test::scoped_env digest("TAVRIN_INSTALL_SHA256", "00ff");
    // Both overrides come back unchanged; even a four-digit digest is not rejected at this point.
    EXPECT_EQ(install_url(), "file:///x");
    EXPECT_EQ(install_digest(), "00ff");
}

}  // namespace
}  // namespace tavrin

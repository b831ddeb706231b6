// frame_client PORT LINE...: sends each LINE (a line feed added) to the
// daemon on 127.0.0.1:PORT in one write, then prints every line it answers
// until it closes. Exit status 0 when the last line is {"exit":0}.
#include "remote/frame_client.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: frame_client PORT LINE...\n");
        return 2;
    }
    std::string data;
    for (int i = 2; i < argc; ++i) data += std::string(argv[i]) + "\n";
    tavrin::test::frames f = tavrin::test::frame_exchange(std::atoi(argv[1]), data);
    for (const std::string& l : f.lines) std::printf("%s\n", l.c_str());
    return !f.lines.empty() && f.lines.back() == "{\"exit\":0}" ? 0 : 1;
}

// lyrafold-cmd: the command table without a window. Reads one call per line on standard
// input as {"cmd": …, "args": …} and writes one reply per line, in call order.
#include <iostream>
#include <string>

#include "shell/cmd_runner.h"

int main() {
    std::ios::sync_with_stdio(false);
    lyrafold::AudioState state;
    lyrafold::CommandContext ctx{lyrafold::platform_app_handle(), state};
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        std::cout << lyrafold::run_command_line(ctx, line) << '\n' << std::flush;
    }
    return 0;
}

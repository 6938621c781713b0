#include "process_cpu.h"

#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace test {

uint64_t cpu_time_ms(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line))
        return 0;
    // The command name in parentheses may hold blanks: fields are counted after its end.
    size_t end = line.rfind(')');
    if (end == std::string::npos)
        return 0;
    std::istringstream fields(line.substr(end + 2));
    std::string field;
    uint64_t utime = 0, stime = 0;
    // Fields 3 to 13 come first; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        else if (i == 15)
            stime = std::stoull(field);
    }
    long ticks = sysconf(_SC_CLK_TCK);
    return ticks > 0 ? (utime + stime) * 1000 / static_cast<uint64_t>(ticks) : 0;
}

} // namespace test

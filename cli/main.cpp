// Entry point: drop files or folders onto the executable.
#include "cli/cli.hpp"
#include "platform/platform.hpp"

namespace {

// Runs the program on UTF-8 arguments from either platform's entry point, with the console and
// interrupt cleanup set up first and a pending interruption handled before the status is returned.
int start(const std::vector<std::string>& arguments) {
    kestrune::prepare_console();
    kestrune::install_interrupt_cleanup();
    const int status = kestrune::run_main(arguments);
    kestrune::end_if_interrupted();
    return status;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) { return start(kestrune::utf8_arguments(argc, argv)); }
#else
int main(int argc, char** argv) { return start(kestrune::utf8_arguments(argc, argv)); }
#endif

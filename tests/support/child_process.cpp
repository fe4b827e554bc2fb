/*
 * Builds the command line with quentor_command and leaves starting and waiting to the general
 * program helpers.
 */
#include "support/child_process.h"

StartedRun start_quentor(const std::vector<std::string>& args, const std::string& cwd,
                         const StartOptions& options) {
    return start_program(quentor_command(args), cwd, options);
}

ProcessResult finish_quentor(StartedRun* run) {
    return finish_program(run);
}

// quentor: links replies to the messages they answer in FidoNet message bases.
#include "main/run.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    platform_init();
    return run_quentor(argc, argv);
}

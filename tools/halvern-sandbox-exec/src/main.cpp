#include <string>
#include <vector>

#include "arguments.hpp"
#include "error.hpp"
#include "profile.hpp"

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    return halvern_sandbox_exec::kRefusedStatus;
}

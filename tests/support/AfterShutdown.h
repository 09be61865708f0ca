#pragma once

#include <functional>
#include <string>

namespace dorvel::testing
{
// A check that can only run once the framework has shut down, after every test of the
// program: what the framework's shutdown leaves behind. The program fails, naming
// `what`, when the check answers false.
void checkAfterFrameworkShutdown (std::string what, std::function<bool()> check);
}

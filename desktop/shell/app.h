// The program's entry: logging, the merge queue, the application context on
// a start-up thread, the single instance, the window with the page, and the
// roads by which files reach the page.
#pragma once

#include <string>

namespace folvane::shell {

// Runs the program and returns its exit code.
int run_app(int argc, char** argv);

// The folder searched for libpdfium.so: the resource folder next to the
// executable ("../lib/folvane" when it exists, else the executable's own
// folder), else the current folder. (The engine is given "./../" in its
// place when the path is not UTF-8.)
std::string resource_folder();

}  // namespace folvane::shell

// Prints the names of the command table's document work commands as a JSON
// list (or writes them to the file given as the only argument): the page's
// build turns it into the list of commands the page sends one at a time.
#include <fstream>
#include <iostream>

#include "command_table.h"

int main(int argc, char** argv) {
  const folvane::app::Json names =
      folvane::app::command_table().document_work_names();
  if (argc < 2) {
    std::cout << names.dump() << '\n';
    return 0;
  }
  std::ofstream out(argv[1], std::ios::trunc);
  out << names.dump() << '\n';
  return out ? 0 : 1;
}

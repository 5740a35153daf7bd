// prompt-dump KEY PARAMS.json: prints a prompt's compiled blocks and text (developer tool).
#include <fstream>
#include <iostream>
#include <sstream>

#include "prompt_dump.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: prompt-dump KEY PARAMS.json   (PARAMS.json may be - for standard input)\n";
    // Status 2 means bad usage or an unreadable file, and 1 a prompt that failed, whose error
    // report goes to standard output.
    return 2;
  }
  std::stringstream buf;
  if (std::string_view(argv[2]) == "-") {
    buf << std::cin.rdbuf();
  } else {
    // Binary mode hands the bytes to the parser unchanged, without line-end translation.
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) {
      std::cerr << "prompt-dump: cannot read " << argv[2] << "\n";
      return 2;
    }
    buf << in.rdbuf();
  }
  bool ok = false;
  std::cout << ondrix::prompts::tools::dump_prompt(argv[1], buf.str(), ok);
  return ok ? 0 : 1;
}

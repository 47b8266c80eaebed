#pragma once
// The local shells offered to the user.
#include <string>
#include <vector>

#include "terminal/terminal.h"

namespace terminal {

// $SHELL when it names an executable, else /bin/bash when present, else /bin/sh.
std::string getDefaultShell();

// The login shell ($SHELL, labelled "<Label> (登录 shell)") first, then bash, zsh, fish, sh
// and pwsh as found on PATH, without repeating the login shell. Missing ones are listed with
// an empty path and available false.
std::vector<ShellDescriptor> listLocalShells();

}  // namespace terminal

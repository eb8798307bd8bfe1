// Passphrases of private keys on the command line: never an argument (every
// user of the machine could read it), but the first line of the file named
// by --passphrase-file, or typed at the terminal without echo.
#pragma once

#include <string>

#include "crypto/key.hpp"
#include "crypto/secret.hpp"
#include "ui/reporter.hpp"

namespace vorbix::cmd {

struct Arguments;

// How a command gets the passphrase of an encrypted key file: the first
// line of --passphrase-file when given; otherwise, when standard input is a
// terminal, typed at "Wachtwoord voor '{key file}': "; otherwise it fails at
// once with "'{key file}' is met een wachtwoord beveiligd en er is geen
// terminal om ernaar te vragen; geef het met --passphrase-file BESTAND".
// `report` (when given) is flushed before a prompt, so that what came
// before stands above it.
crypto::key::AskPassphrase passphrase_source(const Arguments& args, ui::Reporter* report = nullptr);

// The passphrase of cert --passphrase: the first line of --passphrase-file
// when given; typed twice at "Wachtwoord: " and "Herhaal wachtwoord: " on a
// terminal (two that differ fail with "De wachtwoorden komen niet
// overeen"); else the first line of standard input. An empty one fails
// with "Een leeg wachtwoord is niet toegestaan".
crypto::SecretBytes new_passphrase(const Arguments& args, ui::Reporter& report);

// The first line of `path` (without "\n" or "\r\n"), at most
// crypto::key::kMaxPassphrase bytes; the system's error when it cannot be
// read.
crypto::SecretBytes passphrase_from_file(const std::string& path);

}  // namespace vorbix::cmd

#pragma once
// The updater: release description, version order, minisign signature check, installation by
// replacing the program file, and the check-ask-download-install flow.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace webshell::update {

struct Release {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;  // base64 of a minisign signature file
};

// Parses a release description for one platform ("linux-x86_64"); nullopt with *error set when
// it is malformed or names nothing for that platform.
std::optional<Release> parse_release(std::string_view json, std::string_view platform,
                                     std::string* error);

// Semantic-version order: <0, 0, >0; nullopt when either does not parse.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// Percent-decodes the configured endpoint and fills in {{target}}, {{arch}}, {{current_version}}.
std::string expand_endpoint(std::string_view endpoint, std::string_view target,
                            std::string_view arch, std::string_view current_version);

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

// The key setting: base64 of a minisign public key file (comment line and key line).
std::optional<PublicKey> parse_public_key(std::string_view setting, std::string* error);

// Checks a minisign signature (base64 of the signature file) of `data`, both the signature and
// the trusted comment's.
bool verify_signature(std::string_view data, std::string_view signature_b64, const PublicKey& key,
                      std::string* error);

// Replaces the file at `target` with `data` in one rename, keeping its permission bits.
bool install_file(const std::string& target, std::string_view data, std::string* error);

std::string question_title(std::string_view product);
std::string question_text(std::string_view product, std::string_view new_version,
                          std::string_view current_version, std::string_view notes);
inline constexpr std::string_view restart_title = "Ready to Restart";
inline constexpr std::string_view restart_text =
    "The installation was successful, do you want to restart the application now?";

// This build's names for the endpoint's placeholders and the release's platform key.
std::string_view target_name();
std::string_view arch_name();

struct HttpResponse {
  unsigned status = 0;  // 0: no response
  std::string body;
  std::string error;
};

struct Settings {
  std::string product_name;
  std::string current_version;
  std::string endpoint;
  std::string public_key;
  std::string install_path;  // the program file to replace
};

// What the flow needs from its surroundings; the shell gives it GTK dialogs and the runtime.
struct Environment {
  // Blocking HTTP GET; runs on a background thread.
  std::function<HttpResponse(const std::string& url)> fetch;
  // Runs work off the main thread.
  std::function<void(std::function<void()>)> background;
  // Asks a yes/no question on the main thread and calls `answer` there.
  std::function<void(std::string title, std::string text, std::function<void(bool)> answer)> ask;
  // Starts the installed program anew and ends this one.
  std::function<void(const std::string& install_path)> restart;
  // Told how the check ended (for the log and for tests).
  std::function<void(std::string_view outcome)> finished;
};

// One check: fetch the release description, ask, download, verify, install, ask to restart.
// Outcomes: "no update", "declined", "installed", "restart declined", "restarted" or
// "failed: <reason>". A release whose signature does not verify is never installed.
void check_for_update(Settings settings, Environment env);

// The shell's own yes/no dialog; main thread only. Closing it answers no.
void ask_with_dialog(const std::string& title, const std::string& text,
                     std::function<void(bool)> answer);

// Blocking GET with libsoup (redirects followed, TLS checked against the system's roots).
HttpResponse http_get(const std::string& url);

}  // namespace webshell::update

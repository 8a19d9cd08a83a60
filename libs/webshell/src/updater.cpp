// The update check at launch: fetch, ask, download, verify, install, ask to restart.
#include "webshell/update.hpp"

#include <libsoup/soup.h>

#include <cstdio>
#include <memory>

namespace webshell::update {

namespace {

// Outcomes that start with "failed" also go to stderr; finished is optional.
void report(const Environment& env, std::string_view outcome) {
  if (outcome.starts_with("failed"))
    std::fprintf(stderr, "updater: %.*s\n", static_cast<int>(outcome.size()), outcome.data());
  if (env.finished) env.finished(outcome);
}

void offer_restart(const Settings& s, const Environment& env) {
  // Settings and environment are captured by copy because the answer may come after check has
  // returned.
  env.ask(std::string(restart_title), std::string(restart_text), [s, env](bool yes) {
    if (!yes) return report(env, "installed");
    env.restart(s.install_path);
    report(env, "restarted");
  });
}

void download_and_install(const Settings& s, const Environment& env, const Release& release,
                          const PublicKey& key) {
  HttpResponse r = env.fetch(release.url);
  // A status of 0 means there was no response, and the transport error is used instead; for
  // example, 404 gives "failed: download of <url>: status 404".
  if (r.status != 200)
    return report(env, "failed: download of " + release.url + ": " +
                           (r.status ? "status " + std::to_string(r.status) : r.error));
  std::string error;
  // The body is checked against the release signature before anything is written, so a body that
  // fails never reaches the install path.
  if (!verify_signature(r.body, release.signature, key, &error))
    return report(env, "failed: " + error + "; the release was not installed");
  if (!install_file(s.install_path, r.body, &error)) return report(env, "failed: " + error);
  offer_restart(s, env);
}

void check(const Settings& s, const Environment& env) {
  std::string url = expand_endpoint(s.endpoint, target_name(), arch_name(), s.current_version);
  HttpResponse r = env.fetch(url);
  // 204 is the server's answer for nothing newer.
  if (r.status == 204) return report(env, "no update");
  if (r.status != 200)
    return report(
        env, "failed: " + url + ": " + (r.status ? "status " + std::to_string(r.status) : r.error));
  std::string error;
  std::string platform = std::string(target_name()) + "-" + std::string(arch_name());
  auto release = parse_release(r.body, platform, &error);
  if (!release) return report(env, "failed: " + error);
  // An empty result means the version did not parse. Zero or less means the offered release is the
  // same as or older than the running version.
  auto order = compare_versions(release->version, s.current_version);
  if (!order) return report(env, "failed: version " + release->version + " does not parse");
  if (*order <= 0) return report(env, "no update");
  // Without a usable key nothing could be installed, so the user is not asked.
  auto key = parse_public_key(s.public_key, &error);
  if (!key) return report(env, "failed: " + error);
  env.ask(question_title(s.product_name),
          question_text(s.product_name, release->version, s.current_version, release->notes),
          [s, env, release = *release, key = *key](bool yes) {
            if (!yes) return report(env, "declined");
            // The download blocks in fetch, so it runs as a background task once the user agrees.
            env.background([s, env, release, key] { download_and_install(s, env, release, key); });
          });
}

}  // namespace

void check_for_update(Settings settings, Environment env) {
  auto background = env.background;
  // The background function is copied out first because env itself is moved into the task.
  background([s = std::move(settings), env = std::move(env)] { check(s, env); });
}

HttpResponse http_get(const std::string& url) {
  HttpResponse out;
  // The session belongs to this thread's context, so the blocking calls stay on this thread.
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  // Each request gives up after 60 seconds.
  SoupSession* session = soup_session_new_with_options("timeout", 60u, nullptr);
  GError* err = nullptr;
  SoupMessage* msg = nullptr;
  // A URL that does not parse leaves msg null and its error in err.
  GUri* uri = g_uri_parse(url.c_str(), GUriFlags(SOUP_HTTP_URI_FLAGS), &err);
  if (uri) {
    msg = soup_message_new_from_uri("GET", uri);
    g_uri_unref(uri);
  }
  if (msg) {
    // Blocks until the whole body is read or the request fails.
    GBytes* body = soup_session_send_and_read(session, msg, nullptr, &err);
    if (body) {
      out.status = soup_message_get_status(msg);
      gsize size = 0;
      const char* data = static_cast<const char*>(g_bytes_get_data(body, &size));
      out.body.assign(data ? data : "", size);
      g_bytes_unref(body);
    }
    g_object_unref(msg);
  }
  // An error from parsing or sending wins; a zero status without one becomes "no response".
  if (err) {
    out.error = err->message;
    g_error_free(err);
  } else if (!out.status) {
    out.error = "no response";
  }
  g_object_unref(session);
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  return out;
}

}  // namespace webshell::update

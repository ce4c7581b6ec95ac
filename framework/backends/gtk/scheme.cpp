/*
 * Serves the application's scheme to WebKit from a file table, and builds the web context that
 * registers it. Each request's URI is reduced to its app path and looked up. The request is
 * answered with the file's bytes, type and optional Content-Security-Policy, or with a not-found
 * error when the URI is of another origin or has no file.
 */
#include "framework/backends/gtk/scheme.hpp"

#include <gio/gio.h>

#include <string>

#include "framework/backends/gtk/gobject.hpp"
#include "framework/backends/gtk/ipc.hpp"
#include "framework/log.hpp"

namespace harvelo::fw::gtk {
namespace {

constexpr std::string_view kTarget = "harvelo::webview";

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& files = *static_cast<FileTable*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto path = app_request_path(uri ? uri : "");
  std::optional<Asset> asset;
  // A URI of another origin yields no path, so it ends in the same not-found error as a missing
  // file.
  if (path) asset = files(*path);
  if (!asset) {
    log::debug(kTarget, "no file for {}", uri ? uri : "");
    GErrorPtr error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri ? uri : ""));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  const auto size = static_cast<gint64>(asset->bytes.size());
  // g_bytes_new copies the asset's bytes, so the stream does not depend on the asset outliving
  // this call.
  GBytesPtr bytes(g_bytes_new(asset->bytes.data(), asset->bytes.size()));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(response.get(), asset->mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->mime_type.c_str());
  if (!asset->csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", asset->csp.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

WebKitWebContext* new_web_context(const std::string& identifier, FileTable files) {
  // For example, identifier "app" stores under <user data dir>/app/webview and <user cache
  // dir>/app/webview.
  GCharPtr data_dir(g_build_filename(g_get_user_data_dir(), identifier.c_str(), "webview", nullptr));
  GCharPtr cache_dir(g_build_filename(g_get_user_cache_dir(), identifier.c_str(), "webview", nullptr));
  GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
      "base-data-directory", data_dir.get(), "base-cache-directory", cache_dir.get(), nullptr));
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data.get());

  const std::string scheme(kScheme);
  // The file table is moved to the heap and owned by the scheme registration, whose destroy notify
  // deletes it.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &on_scheme_request, new FileTable(std::move(files)),
                                         [](gpointer table) { delete static_cast<FileTable*>(table); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  return context;
}

}  // namespace harvelo::fw::gtk

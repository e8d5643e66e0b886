#include "services/web_page.hpp"

#include "services/update_channel.hpp"

namespace localstack {

std::string deep_link_for(const std::string& base, const Params& query) {
  auto error_description = param(query, "error_description");
  auto error = param(query, "error");
  auto code = param(query, "code");
  if (error_description && !error_description->empty()) return append_query(base, "error_description", *error_description);
  if (error && !error->empty()) return append_query(base, "error_description", *error);
  if (code && !code->empty()) return append_query(base, "code", *code);
  return base;
}

namespace {
constexpr std::size_t kBodyLimit = 16 * 1024;
}  // namespace

WebPageService::WebPageService(const Config& config)
    : config_(config),
      routes_({
          // method, path, body limit, credentials, handler
          {http::verb::get, "/desktop-auth/callback", kBodyLimit, Auth::none,
           [](WebPageService& s, const Call& c) { return s.callback(c); }},
          {http::verb::head, "/desktop-auth/callback", kBodyLimit, Auth::none,
           [](WebPageService& s, const Call& c) { return s.callback(c); }},
          {http::verb::get, "/updates/*", kBodyLimit, Auth::none, [](WebPageService& s, const Call& c) { return s.updates(c); }},
          {http::verb::head, "/updates/*", kBodyLimit, Auth::none, [](WebPageService& s, const Call& c) { return s.updates(c); }},
          {http::verb::get, "/", kBodyLimit, Auth::none, [](WebPageService& s, const Call& c) { return s.home(c); }},
          {http::verb::head, "/", kBodyLimit, Auth::none, [](WebPageService& s, const Call& c) { return s.home(c); }},
      }) {}

Admission WebPageService::inspect(const Request& header, const RequestContext&) {
  Admission a;
  a.body_limit = kBodyLimit;
  auto match = routes_.find(header.method(), split_target(header.target()).path, false);
  a.route = match.index;
  a.allow = std::move(match.allow);
  return a;
}

Response WebPageService::handle(const Request& req, const RequestContext& ctx, const Admission& admission) {
  Target target = split_target(req.target());
  if (admission.route) return routes_[*admission.route].handler(*this, Call{req, target, ctx, nullptr});
  // Every page is read-only: any other method is not allowed, wherever it is sent.
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    Response res = html_response(req, http::status::method_not_allowed, "<!doctype html><p>Method not allowed</p>");
    res.set(http::field::allow, "GET, HEAD");
    return res;
  }
  return html_response(req, http::status::not_found,
                       "<!doctype html><html lang=\"ja\"><meta charset=\"utf-8\"><p>ページが見つかりません。</p></html>");
}

Response WebPageService::updates(const Call& call) {
  return serve_update_channel(call.req, call.target.path, config_.updates_dir);
}

Response WebPageService::home(const Call& call) {
  return html_response(call.req, http::status::ok,
                       "<!doctype html><html lang=\"ja\"><meta charset=\"utf-8\"><title>Selka Rezi</title>"
                       "<p>Selka Rezi のローカル開発用ページです。</p></html>");
}

Response WebPageService::callback(const Call& call) {
  std::string link = deep_link_for(config_.deep_link, call.target.query);
  bool failed = link.find("error_description=") != std::string::npos;
  std::string note = failed ? "サインインを完了できませんでした。アプリに戻ってエラーの内容をご確認ください。"
                            : "サインインを完了しています。Selka Rezi アプリに戻ります。";
  std::string html =
      "<!doctype html><html lang=\"ja\"><head><meta charset=\"utf-8\"><title>Selka Rezi</title>"
      "<style>body{font-family:sans-serif;max-width:30rem;margin:4rem auto;padding:0 1rem;line-height:1.6}</style></head><body>"
      "<h1>Selka Rezi</h1><p>" +
      note +
      "</p>"
      "<p>アプリが開かない場合は、<a href=\"" +
      html_escape(link) +
      "\">こちらをクリック</a>してください。</p>"
      "</body></html>";
  return redirect_response(call.req, link, std::move(html));
}

}  // namespace localstack

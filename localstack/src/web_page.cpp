#include "web_page.hpp"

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

HeaderVerdict WebPageService::inspect(const Request&, const RequestContext&) {
  HeaderVerdict v;
  v.body_limit = 16 * 1024;
  return v;
}

Response WebPageService::handle(const Request& req, const RequestContext&) {
  Target target = split_target(req.target());
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    Response res = html_response(req, http::status::method_not_allowed, "<!doctype html><p>Method not allowed</p>");
    res.set(http::field::allow, "GET, HEAD");
    return res;
  }
  if (target.path == "/desktop-auth/callback") {
    std::string link = deep_link_for(config_.deep_link, target.query);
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
    return redirect_response(req, link, std::move(html));
  }
  if (target.path == "/") {
    return html_response(req, http::status::ok,
                         "<!doctype html><html lang=\"ja\"><meta charset=\"utf-8\"><title>Selka Rezi</title>"
                         "<p>Selka Rezi のローカル開発用ページです。</p></html>");
  }
  return html_response(req, http::status::not_found,
                       "<!doctype html><html lang=\"ja\"><meta charset=\"utf-8\"><p>ページが見つかりません。</p></html>");
}

}  // namespace localstack

#pragma once
// Push of the generated project's cases to Orvale's REST API: per case a
// search by external id, then an update of the found record or a create.
// Orvale's URLs, headers and field names all come from the `api` mapping of
// the `orvale` section of "velkin.yaml". A dry run (the default) prints the
// requests with credential headers masked and sends nothing. Requests go only
// to the base URL's scheme, host and port; URLs are printed without userinfo.
#include <iosfwd>
#include <string>
#include <string_view>

namespace velkin::uplinker {

// `cases push` over the project's rows, printed on out / err. Returns 2
// without a contract or base URL, with a base URL that is not an absolute
// http(s) URL (its text never printed), or with a header value that still holds a
// "{NAME}" placeholder (nothing is sent or printed on out then), else 0
// whatever the rows' results. A request that gets no HTTP response raises
// Error and stops the run at that row.
int push(std::string_view project_dir, bool apply, const std::string& external_id_key, double timeout,
         std::ostream& out, std::ostream& err);

}  // namespace velkin::uplinker

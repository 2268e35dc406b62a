// Large response bodies as an admin backend sends them, for tests of how body
// handling grows: a page of order records (nested customer and line items,
// Chinese text, amounts, timestamps), and a dense page of small flat records,
// each in the usual envelope, compact.
#pragma once

#include <string>
#include <string_view>

namespace velkin::testkit {

// Record i has id 100000 + i, orderNo "SO" + that id and skuId 90000 + i;
// every other value is shared by many records or appears once.
inline std::string order_page(int records) {
  std::string text = R"({"code":0,"msg":"成功","data":{"list":[)";
  for (int i = 0; i < records; ++i) {
    const std::string id = std::to_string(100000 + i);
    if (i) text += ',';
    text += R"({"id":)" + id + R"(,"orderNo":"SO)" + id + R"(","status":"PAID","amount":)" + std::to_string(i % 997) +
            R"(.25,"customer":{"customerId":)" + std::to_string(7 * i + 3) +
            R"(,"name":"张三丰","address":{"city":"上海","street":"南京东路)" + std::to_string(i % 500) +
            R"(号"}},"items":[{"skuId":)" + std::to_string(90000 + i) +
            R"(,"qty":2,"price":19.5}],"createdAt":"2025-12-01T10:00:00","remark":"加急配送，请勿延误"})";
  }
  text += R"(],"total":)" + std::to_string(records) + "}}";
  return text;
}

// A stock grid: record i has id 100000 + i, sku 20000 + i and thirteen
// one-digit counts under one-letter names. The most mappings and values a
// body of its size holds, so the parsed value is many times the text.
inline std::string stock_grid_page(int records) {
  std::string text = R"({"code":0,"msg":"成功","data":{"list":[)";
  for (int i = 0; i < records; ++i) {
    if (i) text += ',';
    text += R"({"id":)" + std::to_string(100000 + i) + R"(,"sku":)" + std::to_string(20000 + i);
    int digit = i;
    for (char name : std::string_view("wbqnxioasrfcd")) {
      digit = (digit * 7 + 3) % 10;
      text += ",\"";
      text += name;
      text += "\":";
      text += static_cast<char>('0' + digit);
    }
    text += R"(,"ok":true})";
  }
  text += R"(],"total":)" + std::to_string(records) + "}}";
  return text;
}

}  // namespace velkin::testkit

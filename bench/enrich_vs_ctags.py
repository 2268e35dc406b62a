"""`velkin analyze enrich` against universal-ctags over the same Java tree.

Generates a Spring-style admin backend (controllers with eight endpoints,
request/response VOs with validation annotations, service interfaces and
implementations that throw coded errors, entities on a shared base entity,
mappers, converters, one error-code interface per module and a common
response envelope) and analysis documents for recorded calls of its
endpoints, the way `analyze convert` writes them (one api per document, a
gateway prefix before the controller path, a few calls no controller serves).

Then, in every round and in a rotating order, it runs as child processes:
  ctags       `ctags -R --languages=Java` over the tree (the speed anchor)
  cold        an enrichment pass over all documents without backend_index
  warm N      an enrichment pass over N documents with the caches of an
              earlier pass (N = 100, 300 and all documents)
and prints the median wall time and peak memory of each, and the medians of
the per-round ratios to ctags. Rounds put every kind under the same machine
load; the ratio within a round is the figure to compare.

    bench/deps     # universal-ctags
    python3 bench/enrich_vs_ctags.py [--files 5000] [--docs 1000] [--rounds 5]
"""
from __future__ import annotations

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

MODULES = ["system", "infra", "member", "trade", "product", "pay", "promotion", "crm", "erp", "bpm",
           "iot", "mall", "report", "mp", "ai", "statistics", "finance", "hr", "asset", "ticket",
           "logistics", "content", "sales", "purchase", "stock"]
WORDS = ["user", "role", "menu", "dept", "post", "dict", "notice", "tenant", "order", "item", "sku",
         "spu", "coupon", "brand", "category", "comment", "address", "invoice", "refund", "wallet",
         "channel", "app", "config", "file", "job", "log", "template", "account", "contract", "customer",
         "clue", "receivable", "supplier", "warehouse", "device", "product-attr", "article", "banner",
         "seckill", "combination", "bargain", "point", "level", "group", "tag", "sign-in", "task",
         "process", "form", "model", "knowledge", "chat-role", "api-key", "report", "dashboard",
         "salary", "leave", "shift", "ledger", "voucher"]
LABELS = ["用户", "角色", "菜单", "部门", "岗位", "字典", "通知公告", "租户", "订单", "订单项", "商品SKU",
          "商品SPU", "优惠劵", "品牌", "分类", "评价", "收件地址", "发票", "退款", "钱包"]
ENDPOINTS = [  # (http method, controller path, java method stem, kind)
    ("POST", "/create", "create", "save"),
    ("PUT", "/update", "update", "save"),
    ("DELETE", "/delete", "delete", "id"),
    ("GET", "/get", "get", "get"),
    ("GET", "/page", "get{Res}Page", "page"),
    ("GET", "/list-all-simple", "get{Res}SimpleList", "list"),
    ("PUT", "/update-status", "update{Res}Status", "status"),
    ("GET", "/{id}/detail", "get{Res}Detail", "detail"),
]


def camel(word: str) -> str:
    return "".join(p[:1].upper() + p[1:] for p in word.replace("-", "_").split("_"))


def lower_camel(word: str) -> str:
    c = camel(word)
    return c[:1].lower() + c[1:]


class Resource:
    def __init__(self, module: str, word: str, index: int):
        self.module = module
        self.word = word
        self.path = word if index < len(WORDS) else f"{word}{index // len(WORDS)}"
        suffix = "" if index < len(WORDS) else str(index // len(WORDS))
        self.name = camel(module) + camel(word) + suffix     # e.g. TradeOrder
        self.var = lower_camel(self.name)
        self.upper = (module + "_" + word.replace("-", "_") + suffix).upper()
        self.label = LABELS[index % len(LABELS)]
        self.pkg_word = word.replace("-", "") + suffix
        self.base = f"com.acme.shop.module.{module}"


def field_block(rng: random.Random, count: int, validated: bool) -> str:
    kinds = [("Long", "编号", "1024", "@NotNull(message = \"编号不能为空\")"),
             ("String", "名称", "张三", "@NotEmpty(message = \"名称不能为空\")\n    @Size(max = 30, message = \"名称长度不能超过 30 个字符\")"),
             ("Integer", "状态", "1", "@InEnum(value = CommonStatusEnum.class, message = \"状态必须是 {value}\")"),
             ("String", "手机号码", "15601691300", "@Pattern(regexp = \"^1[3-9]\\\\d{9}$\", message = \"手机号格式不正确\")"),
             ("String", "邮箱", "acme@example.com", "@Email(message = \"邮箱格式不正确\")"),
             ("Integer", "排序", "1024", "@Min(value = 0, message = \"排序不能小于 0\")\n    @Max(value = 9999)"),
             ("java.math.BigDecimal", "金额", "99.50", "@DecimalMin(\"0.01\")"),
             ("LocalDateTime", "创建时间", "2024-01-01 00:00:00", ""),
             ("List<Long>", "标签编号列表", "[1, 2]", "@Size(max = 20)"),
             ("String", "备注", "随便写点", "")]
    out = []
    for f in range(count):
        jtype, label, example, rule = kinds[(f + rng.randrange(len(kinds))) % len(kinds)]
        required = "requiredMode = Schema.RequiredMode.REQUIRED, " if rule and f % 3 == 0 else ""
        out.append(f"    /**\n     * {label}\n     *\n     * 对应数据库字段 field{f}，前端表单与列表共用\n     */\n")
        out.append(f"    @Schema(description = \"{label}\", {required}example = \"{example}\")\n")
        if validated and rule:
            out.append(f"    {rule}\n")
        out.append(f"    private {jtype} field{f};\n\n")
    return "".join(out)


def write(path: Path, text: str) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")


LICENSE = """/*
 * Copyright (c) 2020-2024 Acme Shop Authors. All rights reserved.
 *
 * Licensed under the Apache License, Version 2.0 (the "License");
 * you may not use this file except in compliance with the License.
 * You may obtain a copy of the License at
 *
 *     http://www.apache.org/licenses/LICENSE-2.0
 *
 * Unless required by applicable law or agreed to in writing, software
 * distributed under the License is distributed on an "AS IS" BASIS,
 * WITHOUT WARRANTIES OR CONDITIONS OF ANY KIND, either express or implied.
 * See the License for the specific language governing permissions and
 * limitations under the License.
 */
"""


def header(pkg: str, imports: list[str]) -> str:
    lines = [f"package {pkg};", ""] + [f"import {i};" for i in imports] + [""]
    return LICENSE + "\n".join(lines) + "\n"


def controller(r: Resource) -> str:
    pkg = f"{r.base}.controller.admin.{r.pkg_word}"
    s = header(pkg, [
        "com.acme.shop.framework.common.pojo.CommonResult", "com.acme.shop.framework.common.pojo.PageResult",
        f"{pkg}.vo.*", f"{r.base}.dal.dataobject.{r.pkg_word}.{r.name}DO",
        f"{r.base}.service.{r.pkg_word}.{r.name}Service", "io.swagger.v3.oas.annotations.Operation",
        "io.swagger.v3.oas.annotations.Parameter", "io.swagger.v3.oas.annotations.tags.Tag",
        "jakarta.annotation.Resource", "jakarta.servlet.http.HttpServletResponse", "jakarta.validation.Valid",
        "org.springframework.security.access.prepost.PreAuthorize",
        "org.springframework.validation.annotation.Validated", "org.springframework.web.bind.annotation.*",
        "java.io.IOException", "java.util.List",
        "static com.acme.shop.framework.common.pojo.CommonResult.success"])
    s += f"/**\n * 管理后台 - {r.label}\n *\n * @author acme\n */\n"
    s += f"@Tag(name = \"管理后台 - {r.label}\")\n@RestController\n@RequestMapping(\"/{r.module}/{r.path}\")\n@Validated\n"
    s += f"public class {r.name}Controller {{\n\n    @Resource\n    private {r.name}Service {r.var}Service;\n\n"
    perm = f"{r.module}:{r.path}"
    s += (f"    @PostMapping(\"/create\")\n    @Operation(summary = \"创建{r.label}\")\n"
          f"    @PreAuthorize(\"@ss.hasPermission('{perm}:create')\")\n"
          f"    public CommonResult<Long> create{r.name}(@Valid @RequestBody {r.name}SaveReqVO createReqVO) {{\n"
          f"        return success({r.var}Service.create{r.name}(createReqVO));\n    }}\n\n")
    s += (f"    @PutMapping(\"/update\")\n    @Operation(summary = \"更新{r.label}\")\n"
          f"    @PreAuthorize(\"@ss.hasPermission('{perm}:update')\")\n"
          f"    public CommonResult<Boolean> update{r.name}(@Valid @RequestBody {r.name}SaveReqVO updateReqVO) {{\n"
          f"        {r.var}Service.update{r.name}(updateReqVO);\n        return success(true);\n    }}\n\n")
    s += (f"    @DeleteMapping(\"/delete\")\n    @Operation(summary = \"删除{r.label}\")\n"
          f"    @Parameter(name = \"id\", description = \"编号\", required = true)\n"
          f"    @PreAuthorize(\"@ss.hasPermission('{perm}:delete')\")\n"
          f"    public CommonResult<Boolean> delete{r.name}(@RequestParam(\"id\") Long id) {{\n"
          f"        {r.var}Service.delete{r.name}(id);\n        return success(true);\n    }}\n\n")
    s += (f"    @GetMapping(\"/get\")\n    @Operation(summary = \"获得{r.label}\")\n"
          f"    @Parameter(name = \"id\", description = \"编号\", required = true, example = \"1024\")\n"
          f"    @PreAuthorize(\"@ss.hasPermission('{perm}:query')\")\n"
          f"    public CommonResult<{r.name}RespVO> get{r.name}(@RequestParam(\"id\") Long id) {{\n"
          f"        {r.name}DO entity = {r.var}Service.get{r.name}(id);\n"
          f"        if (entity == null) {{\n            throw new IllegalStateException(\"{r.label}不存在\");\n        }}\n"
          f"        return success(BeanUtils.toBean(entity, {r.name}RespVO.class));\n    }}\n\n")
    s += (f"    @GetMapping(\"/page\")\n    @Operation(summary = \"获得{r.label}分页\")\n"
          f"    @PreAuthorize(\"@ss.hasPermission('{perm}:query')\")\n"
          f"    public CommonResult<PageResult<{r.name}RespVO>> get{r.name}Page(@Valid {r.name}PageReqVO pageReqVO) {{\n"
          f"        PageResult<{r.name}DO> pageResult = {r.var}Service.get{r.name}Page(pageReqVO);\n"
          f"        return success(BeanUtils.toBean(pageResult, {r.name}RespVO.class));\n    }}\n\n")
    s += (f"    @GetMapping(\"/list-all-simple\")\n    @Operation(summary = \"获得{r.label}精简列表\")\n"
          f"    public CommonResult<List<{r.name}RespVO>> get{r.name}SimpleList() {{\n"
          f"        List<{r.name}DO> list = {r.var}Service.get{r.name}ListByStatus(CommonStatusEnum.ENABLE.getStatus());\n"
          f"        return success(BeanUtils.toBean(list, {r.name}RespVO.class));\n    }}\n\n")
    s += (f"    @PutMapping(\"/update-status\")\n    @Operation(summary = \"修改{r.label}状态\")\n"
          f"    @PreAuthorize(\"@ss.hasPermission('{perm}:update')\")\n"
          f"    public CommonResult<Boolean> update{r.name}Status(@Valid @RequestBody {r.name}SaveReqVO reqVO) {{\n"
          f"        {r.var}Service.update{r.name}Status(reqVO.getField0(), reqVO.getField2());\n"
          f"        return success(true);\n    }}\n\n")
    s += (f"    @GetMapping(\"/{{id}}/detail\")\n    @Operation(summary = \"获得{r.label}详情\")\n"
          f"    @PreAuthorize(\"@ss.hasPermission('{perm}:query')\")\n"
          f"    public CommonResult<{r.name}RespVO> get{r.name}Detail(@PathVariable(\"id\") Long id) {{\n"
          f"        return success(BeanUtils.toBean({r.var}Service.validate{r.name}Exists(id), {r.name}RespVO.class));\n"
          f"    }}\n\n")
    s += (f"    @GetMapping(\"/export-excel\")\n    @Operation(summary = \"导出{r.label} Excel\")\n"
          f"    @PreAuthorize(\"@ss.hasPermission('{perm}:export')\")\n"
          f"    public void export{r.name}Excel(@Valid {r.name}PageReqVO pageReqVO, HttpServletResponse response) "
          f"throws IOException {{\n        pageReqVO.setPageSize(PageParam.PAGE_SIZE_NONE);\n"
          f"        List<{r.name}DO> list = {r.var}Service.get{r.name}Page(pageReqVO).getList();\n"
          f"        ExcelUtils.write(response, \"{r.label}.xls\", \"数据\", {r.name}RespVO.class,\n"
          f"                BeanUtils.toBean(list, {r.name}RespVO.class));\n    }}\n\n}}\n")
    return s


def vo(r: Resource, rng: random.Random, suffix: str, description: str, extends: str, validated: bool) -> str:
    pkg = f"{r.base}.controller.admin.{r.pkg_word}.vo"
    s = header(pkg, ["io.swagger.v3.oas.annotations.media.Schema", "jakarta.validation.constraints.*",
                     "lombok.Data", "java.time.LocalDateTime", "java.util.List",
                     "com.acme.shop.framework.common.enums.CommonStatusEnum",
                     "com.acme.shop.framework.common.validation.InEnum"])
    s += f"@Schema(description = \"管理后台 - {r.label}{description}\")\n@Data\n"
    s += f"public class {r.name}{suffix}{extends} {{\n\n" + field_block(rng, rng.randint(6, 14), validated) + "}\n"
    return s


def service(r: Resource) -> str:
    pkg = f"{r.base}.service.{r.pkg_word}"
    vo_pkg = f"{r.base}.controller.admin.{r.pkg_word}.vo"
    s = header(pkg, [f"{vo_pkg}.*", f"{r.base}.dal.dataobject.{r.pkg_word}.{r.name}DO",
                     "com.acme.shop.framework.common.pojo.PageResult", "jakarta.validation.Valid",
                     "java.util.Collection", "java.util.List"])
    s += f"/**\n * {r.label} Service 接口\n */\npublic interface {r.name}Service {{\n\n"
    for sig in [f"Long create{r.name}(@Valid {r.name}SaveReqVO createReqVO)",
                f"void update{r.name}(@Valid {r.name}SaveReqVO updateReqVO)", f"void delete{r.name}(Long id)",
                f"{r.name}DO get{r.name}(Long id)", f"{r.name}DO validate{r.name}Exists(Long id)",
                f"PageResult<{r.name}DO> get{r.name}Page({r.name}PageReqVO pageReqVO)",
                f"List<{r.name}DO> get{r.name}ListByStatus(Integer status)",
                f"List<{r.name}DO> get{r.name}List(Collection<Long> ids)",
                f"void update{r.name}Status(Long id, Integer status)"]:
        s += f"    /**\n     * {sig.split('(')[0].split()[-1]}\n     */\n    {sig};\n\n"
    return s + "}\n"


def service_impl(r: Resource) -> str:
    pkg = f"{r.base}.service.{r.pkg_word}"
    vo_pkg = f"{r.base}.controller.admin.{r.pkg_word}.vo"
    s = header(pkg, [f"{vo_pkg}.*", f"{r.base}.dal.dataobject.{r.pkg_word}.{r.name}DO",
                     f"{r.base}.dal.mysql.{r.pkg_word}.{r.name}Mapper",
                     "com.acme.shop.framework.common.pojo.PageResult", "jakarta.annotation.Resource",
                     "org.springframework.stereotype.Service", "org.springframework.transaction.annotation.Transactional",
                     "org.springframework.validation.annotation.Validated", "java.util.*",
                     f"static {r.base}.enums.ErrorCodeConstants.*",
                     "static com.acme.shop.framework.common.exception.util.ServiceExceptionUtil.exception"])
    u = r.upper
    s += f"/**\n * {r.label} Service 实现类\n */\n@Service\n@Validated\npublic class {r.name}ServiceImpl implements {r.name}Service {{\n\n"
    s += f"    @Resource\n    private {r.name}Mapper {r.var}Mapper;\n\n"
    s += (f"    @Override\n    @Transactional(rollbackFor = Exception.class)\n"
          f"    public Long create{r.name}({r.name}SaveReqVO createReqVO) {{\n"
          f"        if ({r.var}Mapper.selectByName(createReqVO.getField1()) != null) {{\n"
          f"            throw exception({u}_NAME_DUPLICATE);\n        }}\n"
          f"        {r.name}DO entity = BeanUtils.toBean(createReqVO, {r.name}DO.class);\n"
          f"        {r.var}Mapper.insert(entity);\n        return entity.getId();\n    }}\n\n")
    s += (f"    @Override\n    public void update{r.name}({r.name}SaveReqVO updateReqVO) {{\n"
          f"        if ({r.var}Mapper.selectById(updateReqVO.getField0()) == null) {{\n"
          f"            throw exception({u}_NOT_EXISTS);\n        }}\n"
          f"        {r.var}Mapper.updateById(BeanUtils.toBean(updateReqVO, {r.name}DO.class));\n    }}\n\n")
    s += (f"    @Override\n    public void delete{r.name}(Long id) {{\n        validate{r.name}Exists(id);\n"
          f"        if ({r.var}Mapper.selectCountByParentId(id) > 0) {{\n"
          f"            throw exception({u}_EXISTS_CHILDREN);\n        }}\n"
          f"        {r.var}Mapper.deleteById(id);\n    }}\n\n")
    s += (f"    @Override\n    public {r.name}DO validate{r.name}Exists(Long id) {{\n"
          f"        {r.name}DO entity = {r.var}Mapper.selectById(id);\n        if (entity == null) {{\n"
          f"            throw exception({u}_NOT_EXISTS);\n        }}\n        return entity;\n    }}\n\n")
    s += (f"    @Override\n    public {r.name}DO get{r.name}(Long id) {{\n"
          f"        return {r.var}Mapper.selectById(id);\n    }}\n\n")
    s += (f"    @Override\n    public PageResult<{r.name}DO> get{r.name}Page({r.name}PageReqVO pageReqVO) {{\n"
          f"        return {r.var}Mapper.selectPage(pageReqVO);\n    }}\n\n")
    s += (f"    @Override\n    public List<{r.name}DO> get{r.name}ListByStatus(Integer status) {{\n"
          f"        return {r.var}Mapper.selectListByStatus(status);\n    }}\n\n")
    s += (f"    @Override\n    public List<{r.name}DO> get{r.name}List(Collection<Long> ids) {{\n"
          f"        if (ids == null || ids.isEmpty()) {{\n            return Collections.emptyList();\n        }}\n"
          f"        return {r.var}Mapper.selectBatchIds(ids);\n    }}\n\n")
    s += (f"    @Override\n    public void update{r.name}Status(Long id, Integer status) {{\n"
          f"        validate{r.name}Exists(id);\n        if (status == null) {{\n"
          f"            throw new IllegalArgumentException(\"状态不能为空\");\n        }}\n"
          f"        {r.var}Mapper.updateById(new {r.name}DO().setId(id).setStatus(status));\n    }}\n\n}}\n")
    return s


def entity(r: Resource, rng: random.Random) -> str:
    pkg = f"{r.base}.dal.dataobject.{r.pkg_word}"
    s = header(pkg, ["com.acme.shop.framework.mybatis.core.dataobject.BaseDO",
                     "com.baomidou.mybatisplus.annotation.*", "lombok.*", "java.time.LocalDateTime"])
    s += (f"/**\n * {r.label} DO\n */\n@TableName(\"{r.module}_{r.pkg_word}\")\n"
          f"@KeySequence(\"{r.module}_{r.pkg_word}_seq\")\n@Data\n@EqualsAndHashCode(callSuper = true)\n"
          f"@ToString(callSuper = true)\n@Builder\n@NoArgsConstructor\n@AllArgsConstructor\n"
          f"public class {r.name}DO extends BaseDO {{\n\n    /**\n     * 编号\n     */\n    @TableId\n    private Long id;\n")
    for f in range(rng.randint(5, 12)):
        s += f"    /**\n     * 字段 {f}\n     */\n    private {'String' if f % 2 else 'Integer'} field{f};\n"
    return s + "\n}\n"


def mapper(r: Resource) -> str:
    pkg = f"{r.base}.dal.mysql.{r.pkg_word}"
    s = header(pkg, ["com.acme.shop.framework.common.pojo.PageResult",
                     "com.acme.shop.framework.mybatis.core.mapper.BaseMapperX",
                     "com.acme.shop.framework.mybatis.core.query.LambdaQueryWrapperX",
                     f"{r.base}.dal.dataobject.{r.pkg_word}.{r.name}DO",
                     f"{r.base}.controller.admin.{r.pkg_word}.vo.{r.name}PageReqVO",
                     "org.apache.ibatis.annotations.Mapper", "java.util.List"])
    s += (f"@Mapper\npublic interface {r.name}Mapper extends BaseMapperX<{r.name}DO> {{\n\n"
          f"    default PageResult<{r.name}DO> selectPage({r.name}PageReqVO reqVO) {{\n"
          f"        return selectPage(reqVO, new LambdaQueryWrapperX<{r.name}DO>()\n"
          f"                .likeIfPresent({r.name}DO::getField1, reqVO.getField1())\n"
          f"                .eqIfPresent({r.name}DO::getField2, reqVO.getField2())\n"
          f"                .orderByDesc({r.name}DO::getId));\n    }}\n\n"
          f"    default {r.name}DO selectByName(String name) {{\n"
          f"        return selectOne({r.name}DO::getField1, name);\n    }}\n\n"
          f"    default List<{r.name}DO> selectListByStatus(Integer status) {{\n"
          f"        return selectList({r.name}DO::getField2, status);\n    }}\n\n"
          f"    default Long selectCountByParentId(Long parentId) {{\n"
          f"        return selectCount({r.name}DO::getField0, parentId);\n    }}\n\n}}\n")
    return s


def convert(r: Resource) -> str:
    pkg = f"{r.base}.convert.{r.pkg_word}"
    s = header(pkg, [f"{r.base}.controller.admin.{r.pkg_word}.vo.*",
                     f"{r.base}.dal.dataobject.{r.pkg_word}.{r.name}DO", "org.mapstruct.Mapper",
                     "org.mapstruct.factory.Mappers", "java.util.List"])
    s += (f"@Mapper\npublic interface {r.name}Convert {{\n\n"
          f"    {r.name}Convert INSTANCE = Mappers.getMapper({r.name}Convert.class);\n\n"
          f"    {r.name}DO convert({r.name}SaveReqVO bean);\n\n    {r.name}RespVO convert({r.name}DO bean);\n\n"
          f"    List<{r.name}RespVO> convertList(List<{r.name}DO> list);\n\n}}\n")
    return s


COMMON = {
    "framework/common/pojo/CommonResult.java": """package com.acme.shop.framework.common.pojo;

import lombok.Data;
import java.io.Serializable;

/**
 * 通用返回
 *
 * @param <T> 数据泛型
 */
@Data
public class CommonResult<T> implements Serializable {

    /**
     * 错误码
     */
    private Integer code;
    /**
     * 返回数据
     */
    private T data;
    /**
     * 错误提示，用户可阅读
     */
    private String msg;

    public static <T> CommonResult<T> success(T data) {
        CommonResult<T> result = new CommonResult<>();
        result.code = 0;
        result.data = data;
        result.msg = "";
        return result;
    }
}
""",
    "framework/common/pojo/PageResult.java": """package com.acme.shop.framework.common.pojo;

import lombok.Data;
import java.io.Serializable;
import java.util.List;

@Data
public final class PageResult<T> implements Serializable {

    private List<T> list;

    private Long total;
}
""",
    "framework/common/pojo/PageParam.java": """package com.acme.shop.framework.common.pojo;

import jakarta.validation.constraints.*;
import lombok.Data;

@Data
public class PageParam {

    public static final Integer PAGE_SIZE_NONE = -1;

    @NotNull(message = "页码不能为空")
    @Min(value = 1, message = "页码最小值为 1")
    private Integer pageNo = 1;

    @NotNull(message = "每页条数不能为空")
    @Min(value = 1, message = "每页条数最小值为 1")
    @Max(value = 100, message = "每页条数最大值为 100")
    private Integer pageSize = 10;
}
""",
    "framework/mybatis/core/dataobject/BaseDO.java": """package com.acme.shop.framework.mybatis.core.dataobject;

import java.time.LocalDateTime;

public abstract class BaseDO {

    private LocalDateTime createTime;

    private LocalDateTime updateTime;

    private String creator;

    private String updater;

    private Boolean deleted;
}
""",
    "framework/common/exception/ErrorCode.java": """package com.acme.shop.framework.common.exception;

import lombok.Data;

@Data
public class ErrorCode {

    private final Integer code;

    private final String msg;

    public ErrorCode(Integer code, String message) {
        this.code = code;
        this.msg = message;
    }
}
""",
}


def error_codes(module: str, index: int, resources: list[Resource]) -> str:
    s = header(f"com.acme.shop.module.{module}.enums", ["com.acme.shop.framework.common.exception.ErrorCode"])
    s += f"/**\n * {module} 错误码枚举类\n */\npublic interface ErrorCodeConstants {{\n\n"
    for k, r in enumerate(resources):
        base = 1_000_000_000 + index * 1_000_000 + k * 100
        s += f"    // ========== {r.label} {base} ==========\n"
        s += f"    ErrorCode {r.upper}_NOT_EXISTS = new ErrorCode({base}, \"{r.label}不存在\");\n"
        s += f"    ErrorCode {r.upper}_NAME_DUPLICATE = new ErrorCode({base + 1}, \"已经存在该名字的{r.label}\");\n"
        s += f"    ErrorCode {r.upper}_EXISTS_CHILDREN = new ErrorCode({base + 2}, \"存在子{r.label}，无法删除\");\n\n"
    return s + "}\n"


PER_RESOURCE = 11   # Java files written per resource


def plan_resources(files: int) -> list[Resource]:
    count = max(1, (files - len(COMMON) - len(MODULES)) // PER_RESOURCE)
    return [Resource(MODULES[i % len(MODULES)], WORDS[(i // len(MODULES)) % len(WORDS)], i // len(MODULES))
            for i in range(count)]


def generate_backend(repo: Path, files: int, seed: int) -> list[Resource]:
    rng = random.Random(seed)
    per_resource = PER_RESOURCE
    resources = plan_resources(files)
    written = 0
    for rel, text in COMMON.items():
        write(repo / "acme-framework/src/main/java/com/acme/shop" / rel, text)
        written += 1
    by_module: dict[str, list[Resource]] = {}
    for r in resources:
        by_module.setdefault(r.module, []).append(r)
        src = repo / f"acme-module-{r.module}/src/main/java/com/acme/shop/module/{r.module}"
        ctl = src / "controller/admin" / r.pkg_word
        write(ctl / f"{r.name}Controller.java", controller(r))
        write(ctl / "vo" / f"{r.name}SaveReqVO.java", vo(r, rng, "SaveReqVO", "新增/修改 Request VO", "", True))
        write(ctl / "vo" / f"{r.name}PageReqVO.java", vo(r, rng, "PageReqVO", "分页 Request VO", " extends PageParam", False))
        write(ctl / "vo" / f"{r.name}RespVO.java", vo(r, rng, "RespVO", "Response VO", "", False))
        write(ctl / "vo" / f"{r.name}SimpleRespVO.java", vo(r, rng, "SimpleRespVO", "精简 Response VO", "", False))
        write(src / "service" / r.pkg_word / f"{r.name}Service.java", service(r))
        write(src / "service" / r.pkg_word / f"{r.name}ServiceImpl.java", service_impl(r))
        write(src / "dal/dataobject" / r.pkg_word / f"{r.name}DO.java", entity(r, rng))
        write(src / "dal/mysql" / r.pkg_word / f"{r.name}Mapper.java", mapper(r))
        write(src / "convert" / r.pkg_word / f"{r.name}Convert.java", convert(r))
        write(src / "framework" / r.pkg_word / f"{r.name}Config.java",
              header(f"{r.base}.framework.{r.pkg_word}", ["org.springframework.context.annotation.Configuration"])
              + f"@Configuration(proxyBeanMethods = false)\npublic class {r.name}Config {{\n}}\n")
        written += per_resource
    for index, module in enumerate(MODULES):
        if module in by_module:
            write(repo / f"acme-module-{module}/src/main/java/com/acme/shop/module/{module}/enums/ErrorCodeConstants.java",
                  error_codes(module, index, by_module[module]))
            written += 1
    return resources


def analysis_doc(r: Resource, endpoint: tuple[str, str, str, str], k: int, served: bool) -> dict:
    method, path, _stem, kind = endpoint
    recorded = f"/admin-api/{r.module}/{r.path}{path}" if served else f"/admin-api/{r.module}/{r.path}/legacy{k}"
    action = path.rstrip("/").split("/")[-1].replace("-", "_")
    body = None
    if kind in ("save", "status"):
        body = {f"field{f}": {"type": "Integer" if f % 2 else "String", "required": True,
                              "example": f if f % 2 else f"示例{f}", "source": "recording"} for f in range(6)}
    api = {
        "name": f"{action} {r.word}", "module": r.module, "method": method, "path": recorded,
        "controller_file": None, "controller_method": f"{action}{camel(r.word)}", "permission": None,
        "actor": "admin",
        "params": {"query": [{"name": "id", "type": "Long", "required": True}] if kind in ("get", "id") else
                   [{"name": "pageNo", "type": "Integer", "required": True},
                    {"name": "pageSize", "type": "Integer", "required": True}] if kind == "page" else [],
                   "path": [{"name": "id", "position": 0}] if kind == "detail" else [],
                   "body": f"{camel(r.word)}ReqVO" if body else None, "header": []},
        "headers": {"Authorization": "{{auth.token}}", "tenant-id": "1", "Content-Type": "application/json"},
    }
    if body:
        api["body_schema"] = body
    api["response"] = {"wrapper": "CommonResult", "data_type": "Object"}
    api["dependencies"] = [{"source_api": f"GET /admin-api/{r.module}/{r.path}/page", "from_field": "data.list[0].id",
                            "to_field": "id", "location": "query", "confidence": 0.9}] if kind in ("get", "id") else []
    cases = []
    for c, (title, category) in enumerate([("正常请求", "happy_path"), ("缺少必填字段", "missing_required"),
                                           ("非法参数类型", "invalid_param"), ("边界值", "boundary"),
                                           ("SQL 注入", "injection"), ("未登录访问", "unauthenticated"),
                                           ("无效令牌", "invalid_token"), ("越权访问", "cross_role"),
                                           ("重复创建", "repeat_create"), ("删除后访问", "access_after_delete")]):
        cases.append({"case_id": f"{r.module}_{r.pkg_word}_{action}_{c:02d}", "title": f"{r.label}{title}",
                      "category": category, "priority": "P1" if c < 3 else "P2",
                      "request": {"method": method, "path": recorded,
                                  "body": {f"field{f}": f"值{f}" for f in range(4)} if body else None},
                      "expect": {"status_code": 200, "business_code": 0 if c == 0 else 400,
                                 "assertions": [{"path": "code", "op": "eq", "value": 0 if c == 0 else 400},
                                                {"path": "msg", "op": "exists"}]},
                      "depends_on": [], "tags": [r.module, category]})
    return {"_meta": {"schema_version": "2.1", "backend_repo": "proxy_recording", "base_url": "http://127.0.0.1:48080",
                      "admin_api_prefix": "/admin-api", "source": "proxy_recording", "session_id": 1},
            "apis": [api], "test_cases": cases}


def generate_docs(resources: list[Resource], count: int, seed: int) -> list[tuple[str, dict]]:
    rng = random.Random(seed + 1)
    docs = []
    # Two calls per resource, resources in a scattered order: the first N
    # documents of any N touch N/2 controllers, as a recording of N calls does.
    for k in range(count):
        r = resources[(k // 2 * 7919) % len(resources)]
        endpoint = ENDPOINTS[(k * 3) % len(ENDPOINTS)]
        served = rng.random() >= 0.05
        name = f"{r.module}_{r.pkg_word}_{endpoint[2].replace('{Res}', '').lower() or 'op'}_{k:04d}.json"
        docs.append((name, analysis_doc(r, endpoint, k, served)))
    return docs


def run(cmd: list[str], cwd: Path) -> tuple[float, int]:
    """Wall seconds and peak resident kilobytes of one child process.

    GNU time reports the peak: the rusage of a child that Python forks itself
    would count the interpreter's pages before the exec.
    """
    with tempfile.NamedTemporaryFile("r") as peak:
        start = time.perf_counter()
        done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak.name] + cmd, cwd=cwd,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - start
        if done.returncode != 0:
            raise SystemExit(f"{cmd[0]} failed ({done.returncode}): {done.stderr.decode(errors='replace')}")
        return elapsed, int(peak.read().split()[-1])


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="analyze enrich against ctags -R over one generated backend")
    parser.add_argument("--files", type=int, default=5000, help="Java files in the backend (default 5000)")
    parser.add_argument("--docs", type=int, default=1000, help="analysis documents of the full pass (default 1000)")
    parser.add_argument("--rounds", type=int, default=5, help="rounds over every kind (default 5)")
    parser.add_argument("--velkin", default=str(ROOT / "build" / "velkin"), help="velkin binary")
    parser.add_argument("--keep", help="generate into this folder and keep it")
    args = parser.parse_args(argv)

    ctags = shutil.which("ctags")
    if not ctags or not Path("/usr/bin/time").exists():
        subprocess.run([str(ROOT / "bench" / "deps")], check=True)
        ctags = shutil.which("ctags")
    work = Path(args.keep) if args.keep else Path(tempfile.mkdtemp(prefix="velkin_enrich_bench_"))
    try:
        return measure(args, ctags, work)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


def measure(args, ctags: str, work: Path) -> int:
    repo = work / "backend"
    if not repo.exists():   # a kept folder is used again as it is
        generate_backend(repo, args.files, seed=17)
    java = sorted(repo.rglob("*.java"))
    size = sum(p.stat().st_size for p in java)
    sizes = sorted({min(100, args.docs), min(300, args.docs), args.docs})
    docs = generate_docs(plan_resources(args.files), args.docs, seed=17)
    for n in sizes:
        if not (work / f"docs{n}").exists():
            for name, doc in docs[:n]:
                write(work / f"docs{n}" / ".velkin" / name, json.dumps(doc, ensure_ascii=False, indent=2) + "\n")
    doc_bytes = sum(p.stat().st_size for p in (work / f"docs{args.docs}" / ".velkin").glob("*.json")
                    if not p.name.endswith(".enriched.json") and p.name != "enrich_report.json")

    def enrich(n: int) -> list[str]:
        return [args.velkin, "analyze", "enrich", "--backend-repo", str(repo),
                "--velkin-dir", str(work / f"docs{n}" / ".velkin")]

    def cold() -> tuple[float, int]:
        shutil.rmtree(work / f"docs{args.docs}" / ".velkin" / "backend_index", ignore_errors=True)
        return run(enrich(args.docs), work)

    kinds = {"ctags": lambda: run([ctags, "-R", "--languages=Java", "-f", str(work / "tags"), str(repo)], work),
             "cold": cold}
    for n in sizes:
        run(enrich(n), work)   # builds the caches the warm passes load
        kinds[f"warm {n}"] = (lambda n=n: run(enrich(n), work))

    results: dict[str, list[tuple[float, int]]] = {k: [] for k in kinds}
    order = list(kinds)
    for round_no in range(args.rounds):
        # Rotate the order so that no kind always runs after the same one.
        shift = round_no % len(order)
        for kind in order[shift:] + order[:shift]:
            results[kind].append(kinds[kind]())

    print(f"backend: {len(java)} Java files, {size / 1e6:.1f} MB; documents: {args.docs} "
          f"({doc_bytes / 1e6:.1f} MB); rounds: {args.rounds}")
    base = results["ctags"]
    print(f"{'kind':<12}{'median s':>10}{'peak MB':>10}{'time/ctags':>12}{'mem/ctags':>11}")
    for kind, runs in results.items():
        t = statistics.median(r[0] for r in runs)
        m = statistics.median(r[1] for r in runs) / 1024
        ratio_t = statistics.median(r[0] / b[0] for r, b in zip(runs, base))
        ratio_m = statistics.median(r[1] / b[1] for r, b in zip(runs, base))
        print(f"{kind:<12}{t:>10.3f}{m:>10.1f}{ratio_t:>11.2f}x{ratio_m:>10.2f}x")
    if len(sizes) >= 2:
        lo, hi = sizes[0], sizes[-1]
        per_round = [(h[0] - l[0]) / (hi - lo) * 1000 for l, h in zip(results[f"warm {lo}"], results[f"warm {hi}"])]
        mid = sizes[len(sizes) // 2]
        print(f"warm growth: {statistics.median(per_round):.2f} ms per document from {lo} to {hi} documents")
        if lo < mid < hi:
            first = [(m[0] - l[0]) / (mid - lo) * 1000 for l, m in zip(results[f"warm {lo}"], results[f"warm {mid}"])]
            second = [(h[0] - m[0]) / (hi - mid) * 1000 for m, h in zip(results[f"warm {mid}"], results[f"warm {hi}"])]
            print(f"  {lo}->{mid}: {statistics.median(first):.2f} ms/doc, {mid}->{hi}: "
                  f"{statistics.median(second):.2f} ms/doc (equal when growth is linear)")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())

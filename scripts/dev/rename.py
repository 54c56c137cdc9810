#!/usr/bin/env python3
"""Brings a checkout's C++ names in line with CONTRIBUTING.md.

    scripts/dev/rename.py [ROOT] [--dry-run] [--no-format] [--check] [--table]

ROOT defaults to the checkout this script sits in. The C++ sources under src/, tools/, tests/
and bench/ are rewritten in place (tests/data is left alone) and the files that changed are run
through clang-format. Running it again changes nothing, and it also catches code written against
the old names after this script was first run.

What is renamed comes from the tables below, not from guessing:

  TYPES       type names (and the few functions) renamed wherever they occur as identifiers;
  FACTORIES   `new*()` factories: calls become `std::make_shared<T>(...)`, and the factory's own
              declaration and definition are dropped;
  RECORDS     record fields. A field is renamed in its record's body, after `.` or `->`
              (member access, designated initialisers), after `Record::` and in `&X::field`
              member pointers. A bare field name anywhere else is left alone, so a field called
              `Type` or `Price` never touches a type or a variable of the same spelling.

String and character literals are never touched (wire keys, log and event texts stay as they
are); comments get the type renames and qualified field references. --check lists what still
looks out of convention (new records, fields, factories) so that the tables can be extended.
"""

from __future__ import annotations

import argparse
import fnmatch
import os
import re
import subprocess
import sys
from pathlib import Path

# ---- Tables --------------------------------------------------------------------------------

# old -> new. Every old name here is unique in the tree as an identifier.
TYPES = {
    # exchange/
    "lighterClient": "Signer",
    "exchangeClient": "RestClient",
    "lighterWS": "StreamClient",
    "lookupClient": "LookupClient",
    "localBook": "LocalBook",
    "lighterLevel": "PriceLevel",  # market::BookLevel is the hub-side level
    "lighterBookUpdate": "BookUpdate",
    "marketStatsState": "MarketStatsState",
    "marketStatsPayload": "MarketStatsPayload",
    "orderBookPayload": "OrderBookPayload",
    "restOrder": "RestOrder",
    "restOrdersResp": "RestOrdersResp",
    "restAccount": "RestAccount",
    "restAccountPosition": "RestAccountPosition",
    "restAccountResp": "RestAccountResp",
    "restAccountLimitsResp": "RestAccountLimitsResp",
    "respSendTx": "SendTxResp",
    "wsMessage": "StreamMessage",  # net::WsMessage is the socket-level message
    "wsHeader": "StreamHeader",
    "wsError": "StreamError",
    "channelFrame": "ChannelFrame",
    "odFrame": "OdFrame",
    "pongFrame": "PongFrame",
    "accountSub": "AccountSub",
    "bookSub": "BookSub",
    "marketStatsSub": "MarketStatsSub",
    "marketState": "MarketState",
    # hub/
    "lighterConn": "Link",
}

# Files where a name in TYPES means something else and stays (net's wsError() builds an error).
TYPES_NOT_IN = {
    "wsError": "src/net/* tests/net/* tests/support/net/*",
}

# Functions: old -> new, renamed as identifiers except as a test suite's name in TEST(...).
FUNCTIONS = {
    "newLighterClient": "createSigner",  # checks the account first, so it cannot be a constructor
    "NewVenueStatusEvent": "makeVenueStatusEvent",
    "ConnectHeaders": "connectHeaders",
    "APIKeyHeader": "apiKeyHeader",
    "HasReference": "hasReference",
    "Expand": "expandReferences",  # Expander::expand would hide a plain `expand`
    "Decode": "decodeConfig",
    "DecodeReader": "decodeConfigStream",
}

# factory -> the type it makes (its new name). Calls become std::make_shared<T>(args).
FACTORIES = {
    "newLighterWS": "StreamClient",
    "newLighterConn": "Link",
}

# (record, file globs where it is declared, fields). New field names follow lowerCamel() unless
# FIELD_OVERRIDES says otherwise. A record with a `scope` renames `.field` only in those files
# (test-local records whose short field names mean nothing elsewhere).
RECORDS = [
    # config/
    ("Config", "src/config/config.h",
     "APIKeyIndex AccountAddress AccountIndex AccountTTLSeconds Accounts AutoStart BookDepth "
     "LighterRestURL LighterWSURL MarketOrderSlippage Markets Name PrivateKeyHex "
     "PublishIntervalMs ReconnectBaseMs ReconnectMaxMs VelmoraAPIKey VelmoraWSURL Venue"),
    ("AccountConfig", "src/config/config.h",
     "APIKeyIndex AccountAddress AccountID AccountIndex PrivateKeyHex"),
    ("MarketConfig", "src/config/config.h", "BaseScale MarketIndex PriceScale Symbol"),
    # hub/
    ("Envelope", "src/hub/wire.h",
     "Ack Durable ExplorerMeta ID Payload PersistentMeta Replay Replayed Routing Seq Source TS "
     "TTL Topic Type Version"),
    ("AckMeta", "src/hub/wire.h", "ForID Reason Status"),
    ("ChangesPayload", "src/hub/wire.h", "Data Deleted"),
    ("ReplayMeta", "src/hub/wire.h", "OriginalTS ReplayID"),
    ("RoutingMeta", "src/hub/wire.h", "Replayable ShardKey"),
    ("VenueStatusData", "src/hub/wire.h", "Since Status"),
    ("PubFrame", "src/hub/wire.cpp", "Body Cmd"),
    ("SubFrame", "src/hub/wire.cpp", "Cmd Topic"),
    ("OpenOrdersRequest", "src/hub/query.cpp", "Topic"),
    ("OrderHistoryRequest", "src/hub/query.cpp", "OrderID"),
    ("ReplayRequest", "src/hub/query.cpp", "Direction Limit Topic"),
    ("OrderPayload", "src/hub/events.h",
     "AccountID Fee FeeAsset FilledQty LeavesQty Meta_ OrderID OrigQty PostOnly Price Qty "
     "ReduceOnly Side Status Symbol"),
    # routes/, market/
    ("RouteConfig", "src/routes/routes.h",
     "AccountID BookDepth DefaultExitAmount DefaultExitAmountUnit DefaultExitPercent "
     "DefaultOrderMode DefaultOrderType DefaultPostOnly DefaultReduceOnly DefaultShowPnl "
     "DefaultShowRaw DefaultSize DefaultSizePercent DefaultTTL ExplorerMeta MakerFeePercent "
     "RouteID SizeDecimals Symbol TakerFeePercent TickSize Topics Venue"),
    ("RouteTopics", "src/routes/routes.h", "Market Order"),
    ("BookLevel", "src/market/market.h", "Price Side Size"),
    ("SnapshotPayload", "src/market/market.h", "Book Symbol"),
    ("TickerPayload", "src/market/market.h",
     "BestAsk BestBid LastSize Price Side Symbol Volume24h"),
    # exchange/
    ("ApiKey", "src/exchange/lighter_client.h",
     "AccountIndex ApiKeyIndex Nonce PublicKey TransactionTime"),
    ("ApiKeysResp", "src/exchange/lighter_client.h", "ApiKeys Code Message"),
    ("NextNonceResp", "src/exchange/lighter_client.h", "Code Message Nonce"),
    ("BookUpdate", "src/exchange/book.h",
     "Asks BeginNonce Bids IsSnapshot MarketIndex Nonce Offset"),
    ("PriceLevel", "src/exchange/book.h", "Price Size"),
    ("MarketStatsPayload", "src/exchange/book.h", "CurrentFundingRate IndexPrice MarkPrice"),
    ("OrderBookPayload", "src/exchange/book.h", "Asks BeginNonce Bids Nonce Offset"),
    ("SendTxResp", "src/exchange/lighter_exchange.h",
     "Code Message PredictedExecutionTimeMs TxHash VolumeQuotaRemaining"),
    ("RestAccount", "src/exchange/lighter_exchange.h", "Positions"),
    ("RestAccountLimitsResp", "src/exchange/lighter_exchange.h", "Code UserTier UserTierName"),
    ("RestAccountPosition", "src/exchange/lighter_exchange.h", "MarketID Position Sign"),
    ("RestAccountResp", "src/exchange/lighter_exchange.h", "Accounts Code"),
    ("RestOrder", "src/exchange/lighter_exchange.h",
     "ClientOrderIndex FilledBaseAmount InitialBaseAmount Price Status"),
    ("RestOrdersResp", "src/exchange/lighter_exchange.h", "Code Orders"),
    ("StreamError", "src/exchange/lighter_ws.h", "Code Message"),
    ("StreamMessage", "src/exchange/lighter_ws.h", "Channel Error MarketStats OrderBook Type"),
    ("ChannelFrame", "src/exchange/lighter_ws.cpp", "Channel Type"),
    ("PongFrame", "src/exchange/lighter_ws.cpp", "Type"),
    # signing/
    ("TxHeader", "src/signing/tx.h", "account_index api_key_index chain_id expired_at"),
    ("CreateOrder", "src/signing/tx.h",
     "base_amount client_order_index is_ask market_index order_expiry reduce_only time_in_force "
     "trigger_price"),
    ("CancelOrder", "src/signing/tx.h", "market_index"),
    ("ModifyOrder", "src/signing/tx.h", "base_amount market_index trigger_price"),
    ("SignedTx", "src/signing/signer.h", "tx_hash tx_info tx_type"),
    ("SecretKey", "src/signing/schnorr.h", "sk_mont"),
    # tools/exchangesim
    ("SimConfig", "tools/exchangesim/config.h",
     "chain_id delta_ms maker_delay_ms maker_levels order_caps ping_s rate_limits taker_delay_ms "
     "walk_pct"),
    ("AccountConfig", "tools/exchangesim/config.h",
     "account_index api_keys l1_address maker_fee taker_fee user_tier"),
    ("ApiKeyConfig", "tools/exchangesim/config.h", "api_key_index public_key"),
    ("MarketConfig", "tools/exchangesim/config.h",
     "initial_margin_fraction market_index mid_price price_decimals size_decimals"),
    ("BookPayload", "tools/exchangesim/exchange.h", "begin_nonce last_updated_us timestamp_ms"),
    ("CreateOrderInfo", "tools/exchangesim/records.h",
     "AccountIndex ApiKeyIndex BaseAmount ClientOrderIndex ExpiredAt IsAsk MarketIndex Nonce "
     "OrderExpiry Price ReduceOnly Sig TimeInForce TriggerPrice Type"),
    ("IndexTxInfo", "tools/exchangesim/records.h",
     "AccountIndex ApiKeyIndex BaseAmount ExpiredAt Index MarketIndex Nonce Price Sig "
     "TriggerPrice"),
    ("MarketStatsRec", "tools/exchangesim/records.h",
     "base_interest_rate current_funding_rate daily_base_token_volume daily_price_change "
     "daily_price_high daily_price_low daily_quote_token_volume funding_clamp_big "
     "funding_clamp_small funding_rate funding_timestamp index_price last_trade_price mark_price "
     "market_id mid_price open_interest open_interest_limit"),
    ("OrderRec", "tools/exchangesim/records.h",
     "base_price base_size block_height client_order_id client_order_index created_at "
     "filled_base_amount filled_quote_amount initial_base_amount integrator_fee_collector_index "
     "integrator_maker_fee integrator_taker_fee is_ask market_index order_expiry order_flags "
     "order_id order_index owner_account_index parent_order_id parent_order_index reduce_only "
     "remaining_base_amount time_in_force to_cancel_order_id_0 to_trigger_order_id_0 "
     "to_trigger_order_id_1 transaction_time trigger_price trigger_status trigger_time "
     "updated_at"),
    ("PositionRec", "tools/exchangesim/records.h",
     "allocated_margin avg_entry_price initial_margin_fraction liquidation_price margin_mode "
     "market_id open_order_count pending_order_count position_tied_order_count position_value "
     "realized_pnl unrealized_pnl"),
    ("StatsSet", "tools/exchangesim/records.h",
     "available_balance buying_power margin_usage portfolio_value"),
    ("TradeRec", "tools/exchangesim/records.h",
     "ask_account_id ask_client_id ask_client_id_str ask_id ask_id_str bid_account_id "
     "bid_client_id bid_client_id_str bid_id bid_id_str block_height is_maker_ask "
     "maker_entry_quote_before maker_fee maker_initial_margin_fraction_before "
     "maker_position_sign_changed maker_position_size_before market_id taker_entry_quote_before "
     "taker_fee taker_initial_margin_fraction_before taker_position_sign_changed "
     "taker_position_size_before trade_id trade_id_str transaction_time tx_hash usd_amount"),
    ("UserStatsRec", "tools/exchangesim/records.h",
     "account_trading_mode available_balance buying_power cross_stats margin_usage "
     "portfolio_value total_stats"),
    # test and benchmark records
    ("TxText", "tests/exchange/lighter_client_test.cpp",
     "AccountIndex ApiKeyIndex BaseAmount ClientOrderIndex ExpiredAt Index IsAsk MarketIndex Nonce "
     "OrderExpiry Price ReduceOnly Sig TimeInForce TriggerPrice Type"),
    ("All", "tests/util/json_test.cpp",
     "B D I64 I8 In Ints Items Omit Opt OptIn Raw RawList RawOmit Raws S Texts U16 U64",
     "tests/util/json_test.cpp"),
    ("Inner", "tests/util/json_test.cpp", "N Name", "tests/util/json_test.cpp"),
    ("Case", "tests/signing/signer_test.cpp", "cancel_error modify_error",
     "tests/signing/signer_test.cpp"),
    ("Case", "tests/signing/txsign_test.cpp", "tx_hash tx_type", "tests/signing/txsign_test.cpp"),
    ("Ed25519", "bench/signing_bench.cpp", "sig_len", "bench/signing_bench.cpp"),
]

FIELD_OVERRIDES = {
    "Meta_": "meta",  # the trailing underscore only kept the field apart from the type `Meta`
}

# Names the check leaves alone: library customisation points and spellings the domain fixes.
CHECK_ALLOWED = {
    "error_code", "executor_type", "key_type", "formatter", "tcp", "u128", "try_put", "try_take",
    "newEnvelope", "newID", "newCert", "stat",
}

SOURCE_DIRS = ("src", "tools", "tests", "bench")
SOURCE_EXTS = (".h", ".hpp", ".cpp", ".cc")
SKIP_GLOBS = ("tests/data/*",)


def lowerCamel(name: str) -> str:
    """APIKeyIndex -> apiKeyIndex, ID -> id, OrderID -> orderID, market_id -> marketID."""
    if name in FIELD_OVERRIDES:
        return FIELD_OVERRIDES[name]
    if "_" in name:
        parts = [p for p in name.split("_") if p]
        out = parts[0].lower()
        for p in parts[1:]:
            out += "ID" if p == "id" else p[:1].upper() + p[1:]
        return out
    m = re.match(r"[A-Z0-9]+", name)
    if not m:
        return name
    run = m.group(0)
    if len(run) == len(name):
        return name.lower()
    if len(run) > 1 and name[len(run)].islower():
        run = run[:-1]  # the last capital starts the next word: APIKey -> api + Key
    return run.lower() + name[len(run):]


# ---- Tokens --------------------------------------------------------------------------------

TOKEN_RE = re.compile(
    r"""
    (?P<ws>\s+)
  | (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<include>\#[ \t]*include[ \t]*(?:<[^>\n]*>|"[^"\n]*"))
  | (?P<rawstr>(?:u8|u|U|L)?R"(?P<delim>[^()\\\s"]{0,16})\()
  | (?P<string>(?:u8|u|U|L)?"(?:[^"\\\n]|\\.)*")
  | (?P<char>(?:u8|u|U|L)?'(?:[^'\\\n]|\\.)*')
  | (?P<number>\.?[0-9](?:[eEpP][+-]|'[0-9A-Za-z_]|[0-9A-Za-z_.])*)
  | (?P<ident>[A-Za-z_][A-Za-z0-9_]*)
  | (?P<punct>->|::|\.\.\.|.)
    """,
    re.VERBOSE | re.DOTALL,
)


class Tok:
    __slots__ = ("kind", "text")

    def __init__(self, kind: str, text: str):
        self.kind = kind
        self.text = text


def tokenize(src: str) -> list[Tok]:
    toks: list[Tok] = []
    pos = 0
    while pos < len(src):
        m = TOKEN_RE.match(src, pos)
        if m is None:  # cannot happen: the last alternative takes any character
            toks.append(Tok("punct", src[pos]))
            pos += 1
            continue
        kind = m.lastgroup
        if kind == "delim":
            kind = "rawstr"
        if kind == "rawstr":
            end = src.find(")" + m.group("delim") + '"', m.end())
            end = len(src) if end < 0 else end + len(m.group("delim")) + 2
            toks.append(Tok("string", src[pos:end]))
            pos = end
            continue
        if kind in ("string", "char"):
            kind = "string"
        toks.append(Tok(kind, m.group(0)))
        pos = m.end()
    return toks


class Code:
    """The significant tokens of a file (no blanks, no comments), for looking around a name."""

    def __init__(self, toks: list[Tok]):
        self.toks = toks
        self.sig = [i for i, t in enumerate(toks) if t.kind not in ("ws", "comment")]
        self.pos = {ti: si for si, ti in enumerate(self.sig)}

    def at(self, si: int) -> str:
        return self.toks[self.sig[si]].text if 0 <= si < len(self.sig) else ""

    def tok(self, si: int) -> Tok:
        return self.toks[self.sig[si]]

    def matching(self, si: int) -> int:
        """Index of the bracket closing the one at si (or the last token)."""
        pairs = {"{": "}", "(": ")", "[": "]"}
        open_, close = self.at(si), pairs[self.at(si)]
        depth = 0
        for k in range(si, len(self.sig)):
            t = self.at(k)
            if t == open_:
                depth += 1
            elif t == close:
                depth -= 1
                if depth == 0:
                    return k
        return len(self.sig) - 1


# ---- Renaming ------------------------------------------------------------------------------


def matches(rel: str, globs) -> bool:
    return any(fnmatch.fnmatch(rel, g) for g in globs)


class Renamer:
    def __init__(self):
        self.idents = dict(TYPES)
        self.functions = dict(FUNCTIONS)
        # declared records: (name, globs) -> {old: new}; names accept the old type spelling too
        self.records: list[tuple[str, tuple[str, ...], dict[str, str]]] = []
        self.fieldsByRecord: dict[str, dict[str, str]] = {}
        self.scopedFields: list[tuple[tuple[str, ...] | None, dict[str, str]]] = []
        oldOf = {new: old for old, new in TYPES.items()}
        for entry in RECORDS:
            name, where, fields = entry[0], entry[1], entry[2]
            scope = tuple(entry[3].split()) if len(entry) > 3 else None
            table = {f: lowerCamel(f) for f in fields.split()}
            globs = tuple(where.split())
            for spelling in {name, oldOf.get(name, name)}:
                self.records.append((spelling, globs, table))
                self.fieldsByRecord.setdefault(spelling, {}).update(table)
            self.scopedFields.append((scope, table))
        self.counts: dict[str, int] = {}
        self.commentNames = None
        self.commentQualified = None
        self.commentFields: dict[tuple, tuple] = {}

    def count(self, old: str, new: str):
        key = f"{old} -> {new}"
        self.counts[key] = self.counts.get(key, 0) + 1

    def fieldsFor(self, rel: str) -> dict[str, str]:
        out: dict[str, str] = {}
        for scope, table in self.scopedFields:
            if scope is None or matches(rel, scope):
                for old, new in table.items():
                    if out.get(old, new) != new:
                        sys.exit(f"rename: field {old} maps to both {out[old]} and {new}")
                    out[old] = new
        return out

    # Factories' own declarations and definitions go: callers construct instead.
    def dropFactories(self, text: str) -> str:
        for factory in FACTORIES:
            decl = re.compile(
                r"^[ \t]*std::shared_ptr<\w+>\s+" + factory + r"\s*\([^;{}]*\)\s*"
                r"(?:;|\{[^{}]*\})[ \t]*\n(?:[ \t]*\n)?",
                re.MULTILINE,
            )
            text, n = decl.subn("", text)
            for _ in range(n):
                self.count(factory + "()", "(dropped)")
        return text

    def renameFile(self, rel: str, text: str) -> str:
        text = self.dropFactories(text)
        idents = {old: new for old, new in TYPES.items()
                  if not matches(rel, TYPES_NOT_IN.get(old, "").split())}
        self.idents = idents
        toks = tokenize(text)
        code = Code(toks)
        fields = self.fieldsFor(rel)
        self.renameRecordBodies(rel, code)
        for si in range(len(code.sig)):
            t = code.tok(si)
            if t.kind != "ident":
                continue
            name = t.text
            prev, nxt = code.at(si - 1), code.at(si + 1)
            if name in FACTORIES and nxt == "(" and prev not in (">", "*", "&") and not (
                code.tok(si - 1).kind == "ident" and prev not in ("return", "co_return")
            ):
                self.rewriteFactoryCall(code, si)
            elif name in self.idents and prev not in (".", "->"):
                t.text = self.idents[name]
                self.count(name, t.text)
            elif name in self.functions and prev not in (".", "->") and not self.isTestName(code, si):
                t.text = self.functions[name]
                self.count(name, t.text)
            elif name in fields and self.isFieldUse(code, si, fields):
                t.text = fields[name]
                self.count(name, t.text)
        for t in toks:
            if t.kind == "comment":
                t.text = self.renameComment(t.text, fields)
        return "".join(t.text for t in toks)

    @staticmethod
    def isTestName(code: Code, si: int) -> bool:
        return code.at(si - 1) == "(" and code.at(si - 2).startswith("TEST")

    def isFieldUse(self, code: Code, si: int, fields: dict[str, str]) -> bool:
        prev, nxt = code.at(si - 1), code.at(si + 1)
        if prev == "->" and nxt in ("{", "::"):
            return False  # a trailing return type: [](...) -> Status { ... }
        if prev in (".", "->"):
            return nxt != "("  # a call is some library's method (YAML::Node::Type())
        if prev == "::":
            owner = code.at(si - 2)
            if owner in self.fieldsByRecord and code.tok(si).text in self.fieldsByRecord[owner]:
                return True
            # &X::field, where X may be a local alias of the record (using P = OrderPayload)
            k = si - 2
            while code.at(k - 1) == "::" and code.tok(k - 2).kind == "ident":
                k -= 2
            return code.at(k - 1) == "&" and code.tok(k).kind == "ident"
        return False

    def renameRecordBodies(self, rel: str, code: Code):
        si = 0
        n = len(code.sig)
        while si < n:
            if code.at(si) in ("struct", "class") and code.tok(si + 1).kind == "ident":
                name = code.at(si + 1)
                table = self.recordTable(rel, name)
                if table:
                    k = si + 2
                    while k < n and code.at(k) not in ("{", ";", "(", ")", ","):
                        k += 1
                    if code.at(k) == "{":
                        end = code.matching(k)
                        self.renameInBody(code, k + 1, end, table)
                        si = k + 1
                        continue
            si += 1
        self.renameMethodBodies(code)

    # Out-of-line member functions use their record's fields bare: `T SignedTx::f() const {...}`.
    def renameMethodBodies(self, code: Code):
        n = len(code.sig)
        for si in range(n - 3):
            owner = code.at(si)
            if owner not in self.fieldsByRecord or code.at(si + 1) != "::":
                continue
            if code.tok(si + 2).kind != "ident" or code.at(si + 3) != "(":
                continue
            if code.at(si - 1) in ("::", ".", "->", "&"):
                continue
            k = code.matching(si + 3) + 1
            while k < n and code.at(k) not in ("{", ";", "=", ",", ")"):
                k += 1
            if code.at(k) == "{":
                self.renameInBody(code, si + 3, code.matching(k), self.fieldsByRecord[owner])

    def recordTable(self, rel: str, name: str) -> dict[str, str] | None:
        out: dict[str, str] = {}
        for spelling, globs, table in self.records:
            if spelling == name and matches(rel, globs):
                out.update(table)
        return out or None

    def renameInBody(self, code: Code, start: int, end: int, table: dict[str, str]):
        for si in range(start, end):
            t = code.tok(si)
            if t.kind != "ident" or t.text not in table:
                continue
            prev, nxt = code.at(si - 1), code.at(si + 1)
            if prev in ("::", ".", "->", "struct", "class", "enum") or nxt == "::":
                continue  # qualified names and member access are handled by the general pass
            if code.tok(si + 1).kind == "ident" or nxt in ("<", "*", "&"):
                continue  # used as a type: `Meta Meta_;` keeps its type name
            old = t.text
            t.text = table[old]
            self.count(old, t.text)

    def rewriteFactoryCall(self, code: Code, si: int):
        factory = code.at(si)
        first = si
        while code.at(first - 1) == "::" and code.tok(first - 2).kind == "ident":
            first -= 2
        qual = "".join(code.at(k) for k in range(first, si))
        for k in range(first, si + 1):
            code.tok(k).text = ""
        code.tok(first).text = f"std::make_shared<{qual}{FACTORIES[factory]}>"
        self.count(factory + "()", f"std::make_shared<{FACTORIES[factory]}>()")

    def renameComment(self, text: str, fields: dict[str, str]) -> str:
        if not re.search(r"[A-Za-z]", text):
            return text
        namesKey = tuple(sorted(self.idents))
        if self.commentNames is None or self.commentNames[2] != namesKey:
            plain = dict(self.idents)
            for old, new in self.functions.items():
                if re.search(r"[a-z][A-Z]|^[a-z]", old):  # not an English word (Decode, Expand)
                    plain[old] = new
            for old, new in FACTORIES.items():
                plain[old + "()"] = plain[old] = f"std::make_shared<{new}>"
            self.commentNames = (words(plain), plain, namesKey)
            qualified = {f"{rec}{sep}{old}": f"{rec}{sep}{new}"
                         for rec, table in self.fieldsByRecord.items()
                         for old, new in table.items() for sep in ("::", ".")}
            self.commentQualified = (words(qualified), qualified)
        for pattern, table in (self.commentNames[:2], self.commentQualified):
            text = pattern.sub(lambda m: table[m.group(0)], text)
        key = tuple(sorted(fields))
        if self.commentFields.get(key) is None:
            long = {old: new for old, new in fields.items() if len(old) > 1}
            pattern = re.compile(r"(?<=[\w)\]])(?:\.|->)(" + "|".join(
                sorted(map(re.escape, long), key=len, reverse=True)) + r")\b(?!\()") if long else None
            self.commentFields[key] = (pattern, long, fields)
        pattern, long, _ = self.commentFields[key]
        if pattern:
            text = pattern.sub(lambda m: m.group(0)[: -len(m.group(1))] + long[m.group(1)], text)
        return text


def words(table: dict[str, str]) -> re.Pattern:
    """One pattern matching any key of the table as a whole word."""
    alts = sorted(map(re.escape, table), key=len, reverse=True)
    return re.compile(r"(?<!\w)(?:" + "|".join(alts) + r")(?![\w])")


# ---- Check ---------------------------------------------------------------------------------


def check(rel: str, text: str) -> list[str]:
    """Declarations that still look out of convention."""
    found = []
    code = Code(tokenize(text))
    n = len(code.sig)
    lineOf = {}
    line, offset = 1, 0
    for i, t in enumerate(code.toks):
        lineOf[i] = line
        line += t.text.count("\n")
    depthKinds: list[str] = []
    for si in range(n):
        t = code.at(si)
        if t in ("struct", "class", "enum", "using") and code.tok(si + 1).kind == "ident":
            name = code.at(si + 1)
            if t == "enum" and name == "class":
                name = code.at(si + 2)
            if t == "using" and code.at(si + 2) != "=":
                continue
            if code.at(si + 2) == "::" or name in ("alignas", "final"):
                continue
            if (name[:1].islower() or "_" in name) and name not in CHECK_ALLOWED and name != "namespace":
                found.append(f"{rel}:{lineOf[code.sig[si]]}: type {name}")
        if code.tok(si).kind == "ident" and re.fullmatch(r"new[A-Z]\w*", t) and code.at(si + 1) == "(":
            if t not in CHECK_ALLOWED and code.at(si - 1) not in (".", "->"):
                found.append(f"{rel}:{lineOf[code.sig[si]]}: factory {t}")
        if t in ("struct", "class") and code.tok(si + 1).kind == "ident":
            k = si + 2
            while k < n and code.at(k) not in ("{", ";", "(", ")", ","):
                k += 1
            if code.at(k) != "{":
                continue
            end = code.matching(k)
            depth = 0
            for j in range(k + 1, end):
                c = code.at(j)
                if c in ("{", "(", "["):
                    depth += 1
                elif c in ("}", ")", "]"):
                    depth -= 1
                elif depth == 0 and code.tok(j).kind == "ident" and code.at(j + 1) in (";", "=", "{"):
                    if code.tok(j - 1).kind == "ident" or code.at(j - 1) in (">", "*", "&"):
                        if code.at(j - 1) in ("return", "static_assert", "typename", "using",
                                              "struct", "class", "enum", "union"):
                            continue
                        if any(code.at(b) in ("static", "constexpr") and code.at(b) != "" for b in range(max(k, j - 4), j)):
                            continue
                        field = code.at(j)
                        private = field.endswith("_") and field[:1].islower()
                        if not private and (field[:1].isupper() or "_" in field) and field not in CHECK_ALLOWED:
                            found.append(f"{rel}:{lineOf[code.sig[j]]}: field {code.at(si + 1)}::{field}")
    return found


# ---- Driver --------------------------------------------------------------------------------


def sources(root: Path):
    for d in SOURCE_DIRS:
        base = root / d
        if not base.is_dir():
            continue
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames.sort()
            for f in sorted(filenames):
                path = Path(dirpath) / f
                rel = path.relative_to(root).as_posix()
                if path.suffix in SOURCE_EXTS and not matches(rel, SKIP_GLOBS):
                    yield rel, path


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("root", nargs="?", default=str(Path(__file__).resolve().parents[2]))
    ap.add_argument("--dry-run", action="store_true", help="report, change nothing")
    ap.add_argument("--no-format", action="store_true", help="skip clang-format")
    ap.add_argument("--check", action="store_true", help="list names still out of convention")
    ap.add_argument("--table", action="store_true", help="print the rename table")
    args = ap.parse_args()
    root = Path(args.root).resolve()

    if args.table:
        for old, new in {**TYPES, **FUNCTIONS}.items():
            print(f"{old} -> {new}")
        for old, new in FACTORIES.items():
            print(f"{old}() -> std::make_shared<{new}>()")
        for entry in RECORDS:
            for f in entry[2].split():
                print(f"{entry[0]}::{f} -> {lowerCamel(f)}")
        return 0

    if args.check:
        found = []
        for rel, path in sources(root):
            found += check(rel, path.read_text())
        print("\n".join(found) if found else "nothing out of convention found")
        return 1 if found else 0

    renamer = Renamer()
    changed = []
    for rel, path in sources(root):
        text = path.read_text()
        out = renamer.renameFile(rel, text)
        if out != text:
            changed.append(path)
            if not args.dry_run:
                path.write_text(out)
    if changed and not args.dry_run and not args.no_format:
        subprocess.run(["clang-format", "-i", *map(str, changed)], check=True, cwd=root)
    total = sum(renamer.counts.values())
    for key in sorted(renamer.counts):
        print(f"{renamer.counts[key]:6d}  {key}")
    print(f"{total} identifiers renamed in {len(changed)} files"
          + (" (dry run)" if args.dry_run else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())

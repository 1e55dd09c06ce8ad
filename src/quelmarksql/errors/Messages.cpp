/*
 * Defines the message catalogue of the driver, pairing a code and an SQLSTATE with an English and
 * a Japanese template. The digit in a factory's name is the number of arguments needed, and $1, $2
 * and so on mark where they go, so the two languages may place them in different orders; entries
 * without arguments are plain ErrorDescriptor objects. At startup checkCatalogue walks the
 * catalogue and validates both templates of its entries. E_ entries use their number as the code,
 * while M_ entries have code 0 and are told apart by name and text.
 */
#include "quelmarksql/errors/Messages.h"

namespace quelmarksql {

// Entries are built in declaration order; each constructor checks its
// templates' placeholders.
const Error3Factory& E_225 = Error3(225, "HY091",
    "$1 descriptor handle $2 cannot modify read-only field $3",
    "$1 ディスクリプター ハンドル $2 は、読み取り専用フィールド $3 を変更できません");
// 07009 is the ODBC state for an invalid descriptor index, so the thing at fault is the record
// number in $3; the field in $4 adds context.
const Error4Factory& E_226 = Error4(226, "07009",
    "$1 descriptor handle $2 invalid record number $3 field $4",
    "$1 ディスクリプター ハンドル $2 の無効なレコード番号 $3、フィールド $4");
// $1 to $4 locate the field and $5 shows the rejected value. Use E_226 when the record number
// itself is wrong, and this entry when the record is fine but the field cannot take the value.
const Error5Factory& E_227 = Error5(227, "HY092",
    "$1 descriptor handle $2 record number $3 cannot set field $4 to invalid value $5",
    "$1 ディスクリプター ハンドル $2 のレコード番号 $3 で、フィールド $4 を無効な値 $5 に設定することはできません");
// The same refusal as E_225 with a record number added. The field is $4 here and $3 there, so
// switching between the two entries means changing the argument list as well.
const Error4Factory& E_228 = Error4(228, "HY091",
    "$1 descriptor handle $2 record number $3 cannot modify read-only field $4",
    "$1 ディスクリプター ハンドル $2 のレコード番号 $3 で、読み取り専用フィールド $4 を変更できません");
// $1 stands where entries such as E_235 spell out an ODBC function's name, which lets more than
// one function share the entry.
const Error3Factory& E_229 = Error3(229, "HY000",
    "$1 statement handle $2 invalid attribute $3",
    "$1 ステートメント ハンドル $2 の属性 $3 は無効です");
const Error3Factory& E_230 = Error3(230, "HY000",
    "$1 connection handle $2 unexpected completion type $3",
    "$1 接続ハンドル $2 で予期しない完了タイプ $3 が指定されました");
const Error3Factory& E_231 = Error3(231, "HY000",
    "$1 connection handle $2 unexpected handle type $3",
    "$1 接続ハンドル $2 で予期しないハンドル タイプ $3 が指定されました");
// E_232 to E_234 separate the parts of a request made on a connection handle: executing it
// (E_234), obtaining its metadata (E_233) and fetching its response (E_232). E_250 reports failed
// execution on a statement handle.
const Error2Factory& E_232 = Error2(232, "HY000",
    "$1 connection handle $2 failure to fetch SQL response",
    "$1 接続ハンドル $2 で SQL 応答のフェッチに失敗しました");
const Error2Factory& E_233 = Error2(233, "HY000",
    "$1 connection handle $2 failure to obtain SQL response metadata",
    "$1 接続ハンドル $2 で SQL 応答のメタデータの取得に失敗しました");
const Error2Factory& E_234 = Error2(234, "HY000",
    "$1 connection handle $2 failure to execute SQL request",
    "$1 接続ハンドル $2 で SQL リクエストの実行に失敗しました");
// With the function name fixed in the text, $1 is the statement handle. In entries such as E_229
// and E_250, where the name is an argument, the handle is $2.
const Error2Factory& E_235 = Error2(235, "HY000",
    "SQLFreeStmt statement handle $1 unexpected Option $2",
    "SQLFreeStmt ステートメント ハンドル $1 で予期しない Option $2 が指定されました");
const Error1Factory& E_236 = Error1(236, "HY000",
    "SQLExecute statement handle $1 was not prepared",
    "SQLExecute ステートメント ハンドル $1 は準備されていません");
const Error1Factory& E_237 = Error1(237, "HY000",
    "SQLPrepare statement handle $1 failure to prepare SQL request",
    "SQLPrepare ステートメント ハンドル $1 で SQL リクエストの準備に失敗しました");
// A null ValuePtr is how a NULL parameter is bound, provided the indicator says SQL_NULL_DATA. The
// text names the indicator because it is what separates an intended NULL from a buffer that was
// left out.
const Error2Factory& E_238 = Error2(238, "HY009",
    "SQLBindParameter statement handle $1 parameter number $2 has null ValuePtr without SQL_NULL_DATA indicator",
    "SQLBindParameter ステートメント ハンドル $1 のパラメーター番号 $2 に、SQL_NULL_DATA インジケーターなしで null の ValuePtr が指定されています");
// HYC00 is the state for an optional feature that is not implemented: the call itself is well
// formed, and the parameter has to be bound with its data present instead.
const Error2Factory& E_239 = Error2(239, "HYC00",
    "SQLBindParameter statement handle $1 parameter number $2 data-at-execution is not supported",
    "SQLBindParameter ステートメント ハンドル $1 のパラメーター番号 $2 で、実行時データ (data-at-execution) はサポートされていません");
// The Japanese names the C type before the length. With arguments 7, 2, -5 and 1, the English
// reads "statement handle 7 parameter number 2 invalid buffer length -5 for C type 1".
const Error4Factory& E_240 = Error4(240, "HY090",
    "SQLBindParameter statement handle $1 parameter number $2 invalid buffer length $3 for C type $4",
    "SQLBindParameter ステートメント ハンドル $1 のパラメーター番号 $2 で、C タイプ $4 に対するバッファー長 $3 は無効です");
const Error3Factory& E_241 = Error3(241, "HY003",
    "SQLBindParameter statement handle $1 parameter number $2 unsupported C type $3",
    "SQLBindParameter ステートメント ハンドル $1 のパラメーター番号 $2 で、C タイプ $3 はサポートされていません");
// No parameter number is reported, so $2 is the parameter type. In E_243 the same position holds
// the parameter number.
const Error2Factory& E_242 = Error2(242, "HY105",
    "SQLBindParameter statement handle $1 unsupported parameter type $2",
    "SQLBindParameter ステートメント ハンドル $1 で、パラメーター タイプ $2 はサポートされていません");
const Error2Factory& E_243 = Error2(243, "07009",
    "SQLBindParameter statement handle $1 invalid parameter number $2",
    "SQLBindParameter ステートメント ハンドル $1 のパラメーター番号 $2 は無効です");
// Describes more bound columns than the result has, for example $4 = 5 and $5 = 3. Binding fewer
// columns than were fetched is not covered by this wording.
const Error5Factory& E_244 = Error5(244, "07009",
    "$1 statement handle $2 rows handle $3 bound column count $4 exceeds fetched column count $5",
    "$1 ステートメント ハンドル $2 の行ハンドル $3 で、バインドされた列数 $4 がフェッチされた列数 $5 を超えています");
const Error1Factory& E_245 = Error1(245, "HY000",
    "SQLNativeSql connection handle $1 failure to process SQL request text",
    "SQLNativeSql 接続ハンドル $1 で SQL リクエスト テキストの処理に失敗しました");
const Error2Factory& E_246 = Error2(246, "HY000",
    "SQLMoreResults statement handle $1 rows handle $2 cannot advance to next result",
    "SQLMoreResults ステートメント ハンドル $1 の行ハンドル $2 で、次の結果に進めません");
// E_247 to E_249 take the same three arguments in the same order and differ in the step that
// failed: closing the rows, obtaining row values or fetching a row.
const Error3Factory& E_247 = Error3(247, "HY000",
    "$1 statement handle $2 rows handle $3 failure closing rows",
    "$1 ステートメント ハンドル $2 の行ハンドル $3 で、行のクローズに失敗しました");
const Error3Factory& E_248 = Error3(248, "HY000",
    "$1 statement handle $2 rows handle $3 cannot obtain row values",
    "$1 ステートメント ハンドル $2 の行ハンドル $3 で、行の値を取得できません");
const Error3Factory& E_249 = Error3(249, "HY000",
    "$1 statement handle $2 rows handle $3 cannot fetch row",
    "$1 ステートメント ハンドル $2 の行ハンドル $3 で、行をフェッチできません");
const Error2Factory& E_250 = Error2(250, "HY000",
    "$1 statement handle $2 failure to execute SQL request",
    "$1 ステートメント ハンドル $2 で SQL リクエストの実行に失敗しました");
// Class 08 is the connection exception class. E_251 and E_252 belong to it because no connection
// came about, whereas a request that failed on a statement (E_250) has the general state HY000.
const Error2Factory& E_251 = Error2(251, "08000",
    "$1 connection handle $2 unable to create connection",
    "$1 接続ハンドル $2 で接続を作成できません");
const Error2Factory& E_252 = Error2(252, "08000",
    "$1 connection handle $2 unable to convert connection string to JSON",
    "$1 接続ハンドル $2 で接続文字列を JSON に変換できません");
const Error3Factory& E_253 = Error3(253, "HY000",
    "$1 statement handle $2 rows handle $3 column metadata is unavailable",
    "$1 ステートメント ハンドル $2 の行ハンドル $3 で、列のメタデータを使用できません");
// 01004 is a warning state: the text was cut, but the call delivered a result. The length comes
// first here and in E_255, E_290 and E_292, while their Japanese templates put it last.
const Error3Factory& E_254 = Error3(254, "01004",
    "SQLDescribeCol truncated column name at length $1 for statement handle $2 column $3",
    "SQLDescribeCol ステートメント ハンドル $2 の列 $3 の列名が長さ $1 で切り捨てられました");
const Error2Factory& E_255 = Error2(255, "01004",
    "SQLNativeSql truncated at length $1 for connection handle $2",
    "SQLNativeSql 接続ハンドル $2 の結果が長さ $1 で切り捨てられました");
const Error4Factory& E_256 = Error4(256, "HY090",
    "SQLGetInfo connection handle $1 information type $2 invalid buffer length $3 for target type $4",
    "SQLGetInfo 接続ハンドル $1 の情報タイプ $2 で、ターゲット タイプ $4 に対するバッファー長 $3 は無効です");
// The length is $3 here, after the name and the handle, so the argument lists of the truncation
// entries are not interchangeable. With F, 4 and 128 the text is "F connection handle 4 connection
// string truncated at length 128".
const Error3Factory& E_257 = Error3(257, "01004",
    "$1 connection handle $2 connection string truncated at length $3",
    "$1 接続ハンドル $2 の接続文字列が長さ $3 で切り捨てられました");
// 22007 is the standard state for an invalid datetime format. This entry is for a value whose form
// does not suit the target type; E_267 is for a pair of types with no conversion between them.
const Error5Factory& E_258 = Error5(258, "22007",
    "$1 statement handle $2 rows handle $3 column number $4 invalid format for conversion to target type $5",
    "$1 ステートメント ハンドル $2 の行ハンドル $3 の列番号 $4 で、ターゲット タイプ $5 への変換に対して形式が無効です");
// Six arguments are needed because the rows handle and the column are named as well as the length
// and type. The length is $5 and the target type $6, though the Japanese prints the type first.
const Error6Factory& E_259 = Error6(259, "HY090",
    "$1 statement handle $2 rows handle $3 column number $4 invalid buffer length $5 for target type $6",
    "$1 ステートメント ハンドル $2 の行ハンドル $3 の列番号 $4 で、ターゲット タイプ $6 に対するバッファー長 $5 は無効です");
// HY092 reports an attribute that is not valid at all, and HY024 in E_261 a valid attribute with a
// bad value. The attribute therefore has to be judged before its value for the right one to be
// raised.
const Error2Factory& E_260 = Error2(260, "HY092",
    "SQLSetEnvAttr environment handle $1 invalid attribute $2",
    "SQLSetEnvAttr 環境ハンドル $1 の属性 $2 は無効です");
const Error3Factory& E_261 = Error3(261, "HY024",
    "SQLSetEnvAttr environment handle $1 attribute $2 invalid value $3",
    "SQLSetEnvAttr 環境ハンドル $1 の属性 $2 の値 $3 は無効です");
const Error2Factory& E_264 = Error2(264, "HY000",
    "SQLGetInfo connection handle $1 invalid information type $2",
    "SQLGetInfo 接続ハンドル $1 の情報タイプ $2 は無効です");
// Handle and column may both be good here; what is missing is the order of calls. SQLFetch has to
// run first to cache a row, so the text says so outright.
const Error3Factory& E_266 = Error3(266, "HY000",
    "$1 statement handle $2 column number $3 no row data cached because SQLFetch was not called",
    "$1 ステートメント ハンドル $2 の列番号 $3 で、SQLFetch が呼び出されていないため、キャッシュされた行データがありません");
// Source type is $5 and target type $6. Swapping them yields a readable but false message, since
// the placeholder check looks at the templates and not at the meaning of the arguments.
const Error6Factory& E_267 = Error6(267, "22018",
    "$1 statement handle $2 rows handle $3 column number $4 unsupported conversion from source type $5 to target type $6",
    "$1 ステートメント ハンドル $2 の行ハンドル $3 の列番号 $4 で、ソース タイプ $5 からターゲット タイプ $6 への変換はサポートされていません");
const Error2Factory& E_269 = Error2(269, "HY000",
    "$1 statement handle $2 statement text is missing",
    "$1 ステートメント ハンドル $2 のステートメント テキストがありません");
// Two different handles appear: $2 is the connection handle and $3 the handle the lease is for.
// Here a leased connection exists but lacks its QuelmarkConnection, whereas in E_271 the lease
// could not be created.
const Error3Factory& E_270 = Error3(270, "08000",
    "$1 connection handle $2 leased connection for handle $3 is missing QuelmarkConnection",
    "$1 接続ハンドル $2 で、ハンドル $3 のリース接続に QuelmarkConnection がありません");
const Error3Factory& E_271 = Error3(271, "08000",
    "$1 connection handle $2 could not create a leased connection for handle $3",
    "$1 接続ハンドル $2 で、ハンドル $3 のリース接続を作成できませんでした");
// E_273, E_275, E_277 and E_279 have separate codes for a missing password, user name, data source
// name and connection string. Their arguments are a leading name and the handle, so no logon value
// is part of the message.
const Error2Factory& E_273 = Error2(273, "08000",
    "$1 connection handle $2 is missing required password",
    "$1 接続ハンドル $2 に必須のパスワードがありません");
const Error2Factory& E_275 = Error2(275, "08000",
    "$1 connection handle $2 is missing required user name",
    "$1 接続ハンドル $2 に必須のユーザー名がありません");
const Error2Factory& E_277 = Error2(277, "08000",
    "$1 connection handle $2 is missing required data source name",
    "$1 接続ハンドル $2 に必須のデータ ソース名がありません");
const Error2Factory& E_279 = Error2(279, "08000",
    "$1 connection handle $2 is missing required connection string",
    "$1 接続ハンドル $2 に必須の接続文字列がありません");
const Error4Factory& E_280 = Error4(280, "HY000",
    "SQLBindCol statement handle $1 column number $2 invalid buffer length $3 for target type $4",
    "SQLBindCol ステートメント ハンドル $1 の列番号 $2 で、ターゲット タイプ $4 に対するバッファー長 $3 は無効です");
// 08003 is the state for a connection that is not open. The parent handle exists, but a child
// handle cannot be allocated until that parent has been connected.
const Error2Factory& E_281 = Error2(281, "08003",
    "SQLAllocHandle handle type $1 parent connection handle $2 has not been connected",
    "SQLAllocHandle ハンドル タイプ $1 の親接続ハンドル $2 は接続されていません");
// E_282 is for a column number that is not valid in itself, so it has no limit to show. E_283 adds
// the column count because the number is merely too high.
const Error4Factory& E_282 = Error4(282, "HY000",
    "$1 statement handle $2 rows handle $3 invalid column number $4",
    "$1 ステートメント ハンドル $2 の行ハンドル $3 の列番号 $4 は無効です");
// With $4 = 6 and $5 = 4 the text ends "column number 6 exceeds column count 4". A number equal to
// the count does not exceed it.
const Error5Factory& E_283 = Error5(283, "HY000",
    "$1 statement handle $2 rows handle $3 column number $4 exceeds column count $5",
    "$1 ステートメント ハンドル $2 の行ハンドル $3 の列番号 $4 が列数 $5 を超えています");
const Error3Factory& E_284 = Error3(284, "HY000",
    "$1 statement handle $2 rows handle $3 is closed",
    "$1 ステートメント ハンドル $2 の行ハンドル $3 はクローズされています");
// 24000 is the invalid cursor state. The entry has two arguments where its neighbours have three,
// because there is no rows handle to report.
const Error2Factory& E_285 = Error2(285, "24000",
    "$1 statement handle $2 has no rows handle",
    "$1 ステートメント ハンドル $2 に行ハンドルがありません");
// The rows handle exists here but has nothing active behind it; E_284 is the case of rows that
// were closed, and E_285 that of no rows handle.
const Error3Factory& E_286 = Error3(286, "HY000",
    "$1 statement handle $2 rows handle $3 has no active rows",
    "$1 ステートメント ハンドル $2 の行ハンドル $3 にアクティブな行がありません");
// $3 gives the type of the handle in $2, so the entry does not assume a statement or a connection.
// E_288 takes the same arguments for a handle whose connection is not established.
const Error3Factory& E_287 = Error3(287, "HY000",
    "$1 handle $2 type $3 has no leased connection",
    "$1 ハンドル $2 (タイプ $3) にリース接続がありません");
const Error3Factory& E_288 = Error3(288, "HY000",
    "$1 handle $2 type $3 connection not established",
    "$1 ハンドル $2 (タイプ $3) の接続が確立されていません");
// The rejected orientation ($2) comes before the statement handle ($3), the reverse of entries
// such as E_229, which give the handle first and the rejected attribute after it.
const Error3Factory& E_289 = Error3(289, "HY106",
    "$1 invalid fetch orientation $2 for statement handle $3",
    "$1 ステートメント ハンドル $3 のフェッチ方向 $2 は無効です");
const Error3Factory& E_290 = Error3(290, "01004",
    "SQLGetInfo truncated at length $1 for connection handle $2 information type $3",
    "SQLGetInfo 接続ハンドル $2 の情報タイプ $3 の結果が長さ $1 で切り捨てられました");
// The length is $2, between the leading name and the statement handle. The Japanese moves it to
// the end, after column and target type.
const Error5Factory& E_291 = Error5(291, "01004",
    "$1 truncated at length $2 for statement handle $3 column $4 target type $5",
    "$1 ステートメント ハンドル $3 の列 $4 (ターゲット タイプ $5) の値が長さ $2 で切り捨てられました");
// The limit is given in bytes, as the text says, so $1 has to be a byte count and not a number of
// characters.
const Error4Factory& E_292 = Error4(292, "01004",
    "SQLColAttribute truncated at $1 bytes for statement handle $2 column $3 field identifier $4",
    "SQLColAttribute ステートメント ハンドル $2 の列 $3 のフィールド識別子 $4 の値が $1 バイトで切り捨てられました");
// E_294 to E_296 follow the loading of the ODBC Installer library: a platform without support, a
// library that does not load, and a library whose functions cannot be linked. $1 is the platform
// in the first and the library in the other two.
const Error1Factory& E_294 = Error1(294, "08000",
    "Unable to load ODBC Installer library for unsupported platform $1",
    "サポートされていないプラットフォーム $1 では ODBC インストーラー ライブラリをロードできません");
const Error1Factory& E_295 = Error1(295, "08000",
    "Unable to dynamically load ODBC Installer library $1",
    "ODBC インストーラー ライブラリ $1 を動的にロードできません");
const Error1Factory& E_296 = Error1(296, "08000",
    "Unable to dynamically link to functions in ODBC Installer library $1",
    "ODBC インストーラー ライブラリ $1 の関数に動的にリンクできません");
// E_297 rejects the handle itself. E_298 is for a rows handle that has no QuelmarkRows object
// behind it, so the two point to different places to look.
const Error1Factory& E_297 = Error1(297, "HY000",
    "$1 is not a valid rows handle",
    "$1 は有効な行ハンドルではありません");
const Error1Factory& E_298 = Error1(298, "HY000",
    "Missing QuelmarkRows object for rows handle $1",
    "行ハンドル $1 の QuelmarkRows オブジェクトがありません");
const Error1Factory& E_299 = Error1(299, "08S01",
    "$1 is not a valid connection pool handle",
    "$1 は有効な接続プール ハンドルではありません");
// Reports a wrong parcel met after a reconnect and uses the link failure state 08S01. E_374 takes
// the same three arguments for an unexpected parcel without a reconnect and has state HY000.
const Error3Factory& E_300 = Error3(300, "08S01",
    "$1 message contains unexpected parcel $2 $3 after reconnect to the Quelmark Database",
    "$1 メッセージに、Quelmark Databaseへの再接続後に予期しないパーセル $2 $3 が含まれています");
// Tells that the link is gone, without saying whether recovery was tried. E_393 reports a
// reconnect that worked and E_503 one that did not.
const ErrorDescriptor& E_301 = Error0(301, "08S01",
    "Lost connection to the Quelmark Database",
    "Quelmark Databaseへの接続が失われました");
// Reports a changed session count, not a failed request. With 8, 4 and 1 it reads "Requested
// SESSIONS=8 was overridden by the Quelmark Database AMP limit as a session count of 4 for
// statement 1". E_569 has the same arguments and names a Workload Management rule as the cause.
const Error3Factory& E_302 = Error3(302, "HY000",
    "Requested SESSIONS=$1 was overridden by the Quelmark Database AMP limit as a session count of $2 for statement $3",
    "ステートメント $3 で要求された SESSIONS=$1 は、Quelmark Databaseの AMP 制限によりセッション数 $2 に変更されました");
const Error1Factory& E_303 = Error1(303, "HY000",
    "Cannot Rushfill because file type $1 is not supported",
    "ファイル タイプ $1 はサポートされていないため、Rushfill を実行できません");
// The data type takes two arguments, the second printed in parentheses, so the column is $3 and
// the table $4. The refusal applies to CSV export; E_533 and E_535 report types that Rushdrain
// does not support without that condition.
const Error4Factory& E_304 = Error4(304, "HY000",
    "Cannot Rushdrain because a data type of $1 ($2) in column $3 of the selected table $4 is not supported when exporting to a CSV file",
    "CSV ファイルへのエクスポートでは、選択されたテーブル $4 の列 $3 のデータ型 $1 ($2) がサポートされていないため、Rushdrain を実行できません");
// Four entries cover what is known of an HttpServer error: E_305 has an error and a description,
// E_306 an error without description, E_307 an unspecified error with one detail, and E_449
// neither, so it takes no arguments.
const Error2Factory& E_305 = Error2(305, "HY000",
    "HttpServer received error $1 $2",
    "HttpServer がエラー $1 $2 を受信しました");
const Error1Factory& E_306 = Error1(306, "HY000",
    "HttpServer received error $1 with no description",
    "HttpServer が説明のないエラー $1 を受信しました");
const Error1Factory& E_307 = Error1(307, "HY000",
    "HttpServer received unspecified error $1",
    "HttpServer が詳細不明のエラー $1 を受信しました");
// E_308 to E_312 differ in how much of the batch failed, which decides what has to be sent again:
// the rest after one row (E_308), the whole batch (E_309), the rest after a range (E_310), some
// rows of a range (E_311) or a whole range (E_312).
const Error1Factory& E_308 = Error1(308, "HY000",
    "A failure occurred while executing row $1 of a batch request and the remaining batch request failed",
    "バッチリクエストの行 $1 の実行中に障害が発生し、バッチリクエストの残りの部分は失敗しました");
const Error2Factory& E_309 = Error2(309, "HY000",
    "A failure occurred while executing rows $1 through $2 and the entire batch request failed",
    "行 $1 から $2 の実行中に障害が発生し、バッチリクエスト全体が失敗しました");
const Error2Factory& E_310 = Error2(310, "HY000",
    "A failure occurred while executing rows $1 through $2 and the remaining rows in the batch request failed",
    "行 $1 から $2 の実行中に障害が発生し、バッチリクエストの残りの行は失敗しました");
// The range limits where the failed rows lie but does not single them out. The wording promises
// details in the same error message, so it makes sense only with those details attached.
const Error2Factory& E_311 = Error2(311, "HY000",
    "A failure occurred while reading rows $1 through $2 from a batch file and one or more of these rows were not inserted. Details of the failures can be found in this error message.",
    "バッチ ファイルから行 $1 から $2 を読み取り中に障害が発生し、これらの行の 1 つ以上が挿入されませんでした。障害の詳細はこのエラー メッセージに記載されています。");
const Error2Factory& E_312 = Error2(312, "HY000",
    "A failure occurred while executing rows $1 through $2 of a batch request and none of these rows were inserted",
    "バッチリクエストの行 $1 から $2 の実行中に障害が発生し、これらの行はいずれも挿入されませんでした");
// E_313 to E_315 refuse a parameter that does not go with the chosen logmech. The parameter name
// is part of the text, leaving logmech as the one argument. E_552 to E_554 do the same for user,
// password and logdata.
const Error1Factory& E_313 = Error1(313, "08000",
    "Do not specify oauth_scopes with logmech $1",
    "logmech $1 では oauth_scopes を指定しないでください");
const Error1Factory& E_314 = Error1(314, "08000",
    "Do not specify oidc_clientid with logmech $1",
    "logmech $1 では oidc_clientid を指定しないでください");
const Error1Factory& E_315 = Error1(315, "08000",
    "Do not specify oidc_scope with logmech $1",
    "logmech $1 では oidc_scope を指定しないでください");
// One entry covers both a file that cannot be reached and one that is damaged, so the message does
// not tell which. E_542, for CSV, speaks of an inaccessible file alone.
const Error1Factory& E_316 = Error1(316, "HY000",
    "Escape function QUELMARK_READ_PARQUET specifies an inaccessible or corrupted file $1",
    "エスケープ関数 QUELMARK_READ_PARQUET に、アクセスできないか破損しているファイル $1 が指定されています");
// Says nothing of an abort. E_531 is the wording for a timeout after which an Abort Request was
// sent to the database, and E_530 the one for a cancel by another thread.
const ErrorDescriptor& E_317 = Error0(317, "HY000",
    "The context timeout expired while the SQL request was being executed",
    "SQL リクエストの実行中にコンテキストのタイムアウトが経過しました");
// The method's name is part of both templates here and in E_319, E_361, E_362, E_363 and E_372, so
// renaming a method means editing its message in both languages.
const ErrorDescriptor& E_318 = Error0(318, "HY000",
    "Deprecated method qm::dbi::Statement::Query",
    "非推奨のメソッド qm::dbi::Statement::Query");
const ErrorDescriptor& E_319 = Error0(319, "HY000",
    "Deprecated method qm::dbi::Statement::Exec",
    "非推奨のメソッド qm::dbi::Statement::Exec");
// $1 follows a colon and completes the sentence with further detail. E_324, E_325, E_360, E_373
// and E_375 have the same form.
const Error1Factory& E_320 = Error1(320, "HY000",
    "Cannot advance to next result from the database: $1",
    "データベースから次の結果に進めません: $1");
// A CLOB locator type has its own entry so that it can be told from the general case in E_322,
// which takes the same two arguments.
const Error2Factory& E_321 = Error2(321, "HY000",
    "Column $1 unsupported CLOB locator data type $2",
    "列 $1 の CLOB ロケーター データ型 $2 はサポートされていません");
const Error2Factory& E_322 = Error2(322, "HY000",
    "Column $1 unsupported data type $2",
    "列 $1 のデータ型 $2 はサポートされていません");
// E_323, E_332 and E_333 report an unexpected parcel by the place where it turned up: in data, in
// metadata or in a response. Their arguments are alike, so the choice of entry carries that
// information.
const Error2Factory& E_323 = Error2(323, "HY000",
    "The Quelmark Database provided unexpected data parcel $1 $2",
    "Quelmark Databaseが予期しないデータ パーセル $1 $2 を返しました");
const Error1Factory& E_324 = Error1(324, "HY000",
    "Cannot read row from the database: $1",
    "データベースから行を読み取れません: $1");
const Error1Factory& E_325 = Error1(325, "HY000",
    "Cannot close database response: $1",
    "データベースの応答をクローズできません: $1");
// E_327 has the same text. The code is what shows which of the two was raised, so the two numbers
// must not be merged.
const ErrorDescriptor& E_326 = Error0(326, "HY000",
    "Summary items are not supported",
    "サマリー項目はサポートされていません");
const ErrorDescriptor& E_327 = Error0(327, "HY000",
    "Summary items are not supported",
    "サマリー項目はサポートされていません");
// E_328 to E_330 separate reading from a resource, obtaining information about a file, and opening
// a file that the database asked for.
const Error1Factory& E_328 = Error1(328, "HY000",
    "Failure reading from resource $1",
    "リソース $1 からの読み取りに失敗しました");
const Error1Factory& E_329 = Error1(329, "HY000",
    "Could not obtain information for file $1",
    "ファイル $1 の情報を取得できませんでした");
const Error1Factory& E_330 = Error1(330, "HY000",
    "File $1 was requested by the Quelmark Database and could not be opened",
    "ファイル $1 がQuelmark Databaseから要求されましたが、開くことができませんでした");
const ErrorDescriptor& E_331 = Error0(331, "HY000",
    "The Quelmark Database did not provide expected Received Elicit Data parcel",
    "Quelmark Databaseから、想定された Received Elicit Data パーセルが返されませんでした");
const Error2Factory& E_332 = Error2(332, "HY000",
    "The Quelmark Database provided unexpected metadata parcel $1 $2",
    "Quelmark Databaseが予期しないメタデータ パーセル $1 $2 を返しました");
const Error2Factory& E_333 = Error2(333, "HY000",
    "The Quelmark Database provided unexpected response parcel $1 $2",
    "Quelmark Databaseが予期しない応答パーセル $1 $2 を返しました");
// E_334 and E_336 have the same text, as do E_335 and E_337. Within a pair, "invalid" is for a
// length that is wrong in itself and "too large" for one above what the type allows. $2 and $3
// both describe the SQL data type and are printed side by side.
const Error4Factory& E_334 = Error4(334, "HY000",
    "Parameter $1 SQL data type $2 $3 invalid length $4",
    "パラメーター $1 の SQL データ型 $2 $3 の長さ $4 は無効です");
const Error4Factory& E_335 = Error4(335, "HY000",
    "Parameter $1 SQL data type $2 $3 length $4 is too large",
    "パラメーター $1 の SQL データ型 $2 $3 の長さ $4 が大きすぎます");
const Error4Factory& E_336 = Error4(336, "HY000",
    "Parameter $1 SQL data type $2 $3 invalid length $4",
    "パラメーター $1 の SQL データ型 $2 $3 の長さ $4 は無効です");
const Error4Factory& E_337 = Error4(337, "HY000",
    "Parameter $1 SQL data type $2 $3 length $4 is too large",
    "パラメーター $1 の SQL データ型 $2 $3 の長さ $4 が大きすぎます");
const Error3Factory& E_338 = Error3(338, "HY000",
    "Parameter $1 has unsupported SQL data type $2 $3",
    "パラメーター $1 の SQL データ型 $2 $3 はサポートされていません");
// The expected kind, a string, is fixed in the text and $3 shows what arrived instead. E_340 does
// this for byte arrays and E_573 for integers, with the same argument order.
const Error3Factory& E_339 = Error3(339, "HY000",
    "Parameter $1 type $2 value must be a string not $3",
    "パラメーター $1 (タイプ $2) の値は $3 ではなく文字列である必要があります");
const Error3Factory& E_340 = Error3(340, "HY000",
    "Parameter $1 type $2 value must be a byte array not $3",
    "パラメーター $1 (タイプ $2) の値は $3 ではなくバイト配列である必要があります");
// A locator is reported without a type argument, so the kind that arrived is $2 here, while it is
// $3 in E_339 and E_340.
const Error2Factory& E_341 = Error2(341, "HY000",
    "Parameter $1 locator value must be a byte array not $2",
    "パラメーター $1 のロケーター値は $2 ではなくバイト配列である必要があります");
// E_344, E_349 and E_353 repeat this text. A user sees the same sentence for all four, and the
// code is the means of finding which check was hit.
const Error1Factory& E_342 = Error1(342, "HY000",
    "Too many bound parameter values: $1",
    "バインドされたパラメーター値が多すぎます: $1");
const Error1Factory& E_344 = Error1(344, "HY000",
    "Too many bound parameter values: $1",
    "バインドされたパラメーター値が多すぎます: $1");
// The batch row comes first and the parameter second. In E_347 and E_351, which have no batch row,
// $1 is the parameter.
const Error2Factory& E_345 = Error2(345, "HY000",
    "Batch row $1 bound parameter $2 is an invalid value",
    "バッチ行 $1 のバインドされたパラメーター $2 の値が無効です");
// E_346 to E_349 and E_350 to E_353 are two runs of the same four messages in the same order. A
// change of wording in one run has to be repeated in the other to keep them alike.
const Error2Factory& E_346 = Error2(346, "HY000",
    "Parameter $1 is unexpected Hw data type $2",
    "パラメーター $1 は予期しない Hw データ型 $2 です");
const Error1Factory& E_347 = Error1(347, "HY000",
    "Parameter $1 is an invalid value",
    "パラメーター $1 の値が無効です");
// With $1 = 4 and $2 = 3 the function asks for a fourth parameter where three exist. A number
// equal to the count does not exceed it, so the numbers are counted from 1.
const Error2Factory& E_348 = Error2(348, "HY000",
    "Parameter number $1 specified in the quelmark_parameter escape function exceeds the parameter count $2",
    "quelmark_parameter エスケープ関数で指定されたパラメーター番号 $1 がパラメーター数 $2 を超えています");
const Error1Factory& E_349 = Error1(349, "HY000",
    "Too many bound parameter values: $1",
    "バインドされたパラメーター値が多すぎます: $1");
const Error2Factory& E_350 = Error2(350, "HY000",
    "Parameter $1 is unexpected Hw data type $2",
    "パラメーター $1 は予期しない Hw データ型 $2 です");
const Error1Factory& E_351 = Error1(351, "HY000",
    "Parameter $1 is an invalid value",
    "パラメーター $1 の値が無効です");
const Error2Factory& E_352 = Error2(352, "HY000",
    "Parameter number $1 specified in the quelmark_parameter escape function exceeds the parameter count $2",
    "quelmark_parameter エスケープ関数で指定されたパラメーター番号 $1 がパラメーター数 $2 を超えています");
const Error1Factory& E_353 = Error1(353, "HY000",
    "Too many bound parameter values: $1",
    "バインドされたパラメーター値が多すぎます: $1");
// A request for quelmark_provide(token) outside token mode gets this message, and E_358 applies
// the same condition to quelmark_web_service. E_579 covers the opposite limit, a token-mode
// session that has no database.
const ErrorDescriptor& E_354 = Error0(354, "HY000",
    "quelmark_provide(token) is only available in token mode",
    "quelmark_provide(token) はトークン モードでのみ使用できます");
// The body has to announce its kind with a prefix. Without file: or base64: this entry applies;
// after base64: the text may fail to decode (E_356), and after file: the file may fail to read
// (E_357).
const ErrorDescriptor& E_355 = Error0(355, "HY000",
    "quelmark_web_service request body must start with file: or base64:",
    "quelmark_web_service のリクエスト本文は file: または base64: で始まる必要があります");
const Error1Factory& E_356 = Error1(356, "HY000",
    "quelmark_web_service cannot decode base64 request body $1",
    "quelmark_web_service で base64 のリクエスト本文 $1 をデコードできません");
const Error1Factory& E_357 = Error1(357, "HY000",
    "quelmark_web_service cannot read request body file $1",
    "quelmark_web_service でリクエスト本文ファイル $1 を読み取れません");
const ErrorDescriptor& E_358 = Error0(358, "HY000",
    "quelmark_web_service is only available in token mode",
    "quelmark_web_service はトークン モードでのみ使用できます");
// The partition name is fixed in the text. E_540 states the same ban on bound values for an escape
// function, whose name is its argument.
const ErrorDescriptor& E_359 = Error0(359, "HY000",
    "Bound parameter values cannot be specified when using the VUVAREV partition",
    "VUVAREV パーティションを使用する場合、バインドされたパラメーター値は指定できません");
const Error1Factory& E_360 = Error1(360, "HY000",
    "Cannot initiate database request: $1",
    "データベース リクエストを開始できません: $1");
const ErrorDescriptor& E_361 = Error0(361, "HY000",
    "Method qm::dbi::Result::LastInsertId is not implemented yet",
    "メソッド qm::dbi::Result::LastInsertId はまだ実装されていません");
const ErrorDescriptor& E_362 = Error0(362, "HY000",
    "Deprecated method qm::dbi::Connection::Query",
    "非推奨のメソッド qm::dbi::Connection::Query");
const ErrorDescriptor& E_363 = Error0(363, "HY000",
    "Deprecated method qm::dbi::Connection::Exec",
    "非推奨のメソッド qm::dbi::Connection::Exec");
// E_364 shows a level that is not valid at all. E_365 to E_369 are for real isolation levels the
// database does not offer, each named in its text, so they need no argument.
const Error1Factory& E_364 = Error1(364, "HY000",
    "Invalid isolation level $1",
    "分離レベル $1 は無効です");
const ErrorDescriptor& E_365 = Error0(365, "HY000",
    "The Quelmark Database does not offer linearizable transaction isolation",
    "Quelmark Databaseは線形化可能 (linearizable) なトランザクション分離を提供していません");
const ErrorDescriptor& E_366 = Error0(366, "HY000",
    "The Quelmark Database does not offer snapshot transaction isolation",
    "Quelmark Databaseはスナップショット (snapshot) トランザクション分離を提供していません");
const ErrorDescriptor& E_367 = Error0(367, "HY000",
    "The Quelmark Database does not offer repeatable-read transaction isolation",
    "Quelmark Databaseは反復可能読み取り (repeatable-read) トランザクション分離を提供していません");
const ErrorDescriptor& E_368 = Error0(368, "HY000",
    "The Quelmark Database does not offer write-committed transaction isolation",
    "Quelmark Databaseは書き込みコミット (write-committed) トランザクション分離を提供していません");
const ErrorDescriptor& E_369 = Error0(369, "HY000",
    "The Quelmark Database does not offer read-committed transaction isolation",
    "Quelmark Databaseはコミット済み読み取り (read-committed) トランザクション分離を提供していません");
// A second transaction cannot start while one is open on the connection; the open one has to be
// ended first.
const ErrorDescriptor& E_370 = Error0(370, "HY000",
    "Transaction already in progress",
    "トランザクションはすでに進行中です");
const ErrorDescriptor& E_371 = Error0(371, "HY000",
    "The Quelmark Database does not offer read-only transactions",
    "Quelmark Databaseは読み取り専用トランザクションを提供していません");
const ErrorDescriptor& E_372 = Error0(372, "HY000",
    "Deprecated method qm::dbi::Connection::Begin",
    "非推奨のメソッド qm::dbi::Connection::Begin");
const Error1Factory& E_373 = Error1(373, "HY000",
    "Cannot close database connection: $1",
    "データベース接続をクローズできません: $1");
// The general form of E_300, which adds that the parcel came after a reconnect. Both put the
// message name first and two arguments for the parcel after it.
const Error3Factory& E_374 = Error3(374, "HY000",
    "$1 message contains unexpected parcel $2 $3",
    "$1 メッセージに予期しないパーセル $2 $3 が含まれています");
// Also declared in FrontDoorEntries.h, apart from that header's block of lower numbers. The type
// there must stay equal to this one.
const Error1Factory& E_375 = Error1(375, "08000",
    "Cannot open database connection: $1",
    "データベース接続を開けません: $1");
// E_376 is for a certificate file whose content cannot be parsed and E_377 for one that cannot be
// read. E_388 and E_389 make the same split for private keys in PEM files.
const Error1Factory& E_376 = Error1(376, "08000",
    "Unable to parse X.509 certificate from file $1",
    "ファイル $1 から X.509 証明書を解析できません");
const Error1Factory& E_377 = Error1(377, "08000",
    "Unable to read X.509 certificate from file $1",
    "ファイル $1 から X.509 証明書を読み取れません");
// The file extension stands for the key format, so a key file has to end in .pem or .jwk whatever
// it contains. The accepted extensions are written into the text and have to be kept in step with
// the code that tests them.
const Error1Factory& E_378 = Error1(378, "08000",
    "Private key file $1 is missing a supported file extension .pem or .jwk",
    "秘密鍵ファイル $1 に、サポートされているファイル拡張子 .pem または .jwk がありません");
const Error2Factory& E_379 = Error2(379, "08000",
    "Private key file $1 has unsupported key type $2",
    "秘密鍵ファイル $1 の鍵タイプ $2 はサポートされていません");
// E_381 repeats this text under its own code. E_382 differs in speaking of the private key that
// could not be read from the JWK file.
const Error1Factory& E_380 = Error1(380, "08000",
    "Unable to parse JWK file $1",
    "JWK ファイル $1 を解析できません");
const Error1Factory& E_381 = Error1(381, "08000",
    "Unable to parse JWK file $1",
    "JWK ファイル $1 を解析できません");
const Error1Factory& E_382 = Error1(382, "08000",
    "Unable to read private key from JWK file $1",
    "JWK ファイル $1 から秘密鍵を読み取れません");
// E_383 and E_384 share a text for an invalid value, E_385 is for a value that is not a string,
// and E_386 for one that is absent. $2 names the value and $3 shows it, so E_386 has no third
// argument.
const Error3Factory& E_383 = Error3(383, "08000",
    "File $1 contains invalid $2 value $3",
    "ファイル $1 に無効な $2 の値 $3 が含まれています");
const Error3Factory& E_384 = Error3(384, "08000",
    "File $1 contains invalid $2 value $3",
    "ファイル $1 に無効な $2 の値 $3 が含まれています");
const Error3Factory& E_385 = Error3(385, "08000",
    "File $1 contains non-string $2 value $3",
    "ファイル $1 に文字列でない $2 の値 $3 が含まれています");
const Error2Factory& E_386 = Error2(386, "08000",
    "File $1 does not contain required $2 value",
    "ファイル $1 に必須の $2 の値が含まれていません");
// $1 is the kind of private key and $2 the file. In E_388 and E_389 no kind is named and the file
// is $1.
const Error2Factory& E_387 = Error2(387, "08000",
    "Cannot obtain $1 private key from PEM file $2",
    "PEM ファイル $2 から $1 秘密鍵を取得できません");
const Error1Factory& E_388 = Error1(388, "08000",
    "Unable to parse private key from PEM file $1",
    "PEM ファイル $1 から秘密鍵を解析できません");
const Error1Factory& E_389 = Error1(389, "08000",
    "Unable to read private key from PEM file $1",
    "PEM ファイル $1 から秘密鍵を読み取れません");
// E_390 and E_391 name a connection parameter the chosen logmech cannot do without, as E_494,
// E_495 and E_497 do for logdata and jws_private_key. They are the reverse of E_313 to E_315,
// which refuse a parameter.
const Error1Factory& E_390 = Error1(390, "08000",
    "Connection parameter password is required with logmech $1",
    "接続パラメーター password は logmech $1 で必須です");
const Error1Factory& E_391 = Error1(391, "08000",
    "Connection parameter user is required with logmech $1",
    "接続パラメーター user は logmech $1 で必須です");
// Names the message that was under way when the link failed, since whether recovery is possible
// depends on that message.
const Error1Factory& E_392 = Error1(392, "HY000",
    "Automatic recovery after socket communication failure was not possible for $1 message",
    "ソケット通信の障害後、$1 メッセージの自動回復はできませんでした");
// The reconnect succeeded, but this text says nothing of what became of the request. E_580, E_583,
// E_584 and E_599 are the entries that state its outcome.
const ErrorDescriptor& E_393 = Error0(393, "HY000",
    "Reconnected to the Quelmark Database after a communication failure",
    "通信障害の後、Quelmark Databaseに再接続しました");
// E_394 and E_395 divide receiving into body and header; the body entry names the message. E_396
// and E_397 share one text for a WebSocket frame and differ in their codes.
const Error1Factory& E_394 = Error1(394, "08S01",
    "Failure receiving $1 message body",
    "$1 メッセージ本文の受信に失敗しました");
const ErrorDescriptor& E_395 = Error0(395, "08S01",
    "Failure receiving message header",
    "メッセージ ヘッダーの受信に失敗しました");
const ErrorDescriptor& E_396 = Error0(396, "08S01",
    "Failure receiving WebSocket frame",
    "WebSocket フレームの受信に失敗しました");
const ErrorDescriptor& E_397 = Error0(397, "08S01",
    "Failure receiving WebSocket frame",
    "WebSocket フレームの受信に失敗しました");
const Error1Factory& E_398 = Error1(398, "HY000",
    "Failure sending $1 message",
    "$1 メッセージの送信に失敗しました");
const Error1Factory& E_399 = Error1(399, "HY000",
    "HTTP request failed for $1",
    "$1 に対する HTTP リクエストが失敗しました");
// The expected count comes before the actual one. With F, 2 and 3 it reads "Escape function F
// expected 2 argument(s) but 3 argument(s) were provided".
const Error3Factory& E_405 = Error3(405, "HY000",
    "Escape function $1 expected $2 argument(s) but $3 argument(s) were provided",
    "エスケープ関数 $1 には $2 個の引数が必要ですが、$3 個の引数が指定されました");
const Error1Factory& E_406 = Error1(406, "HY000",
    "Unrecognized argument $1 for escape function QUELMARK_PROVIDE",
    "エスケープ関数 QUELMARK_PROVIDE の引数 $1 を認識できません");
// The quotes around $1 belong to the template, so the type name is passed without them. With X and
// 2 the text holds 'X' (parameter index 2).
const Error2Factory& E_407 = Error2(407, "HY000",
    "Invalid data type '$1' (parameter index $2) for escape function QUELMARK_PARAMETER",
    "エスケープ関数 QUELMARK_PARAMETER のデータ型 '$1' (パラメーター インデックス $2) は無効です");
const Error1Factory& E_408 = Error1(408, "HY000",
    "Invalid parameter index $1 for escape function QUELMARK_PARAMETER",
    "エスケープ関数 QUELMARK_PARAMETER のパラメーター インデックス $1 は無効です");
// E_409 to E_412 share one sentence with a different function name fixed in each, so their single
// argument is the rejected value.
const Error1Factory& E_409 = Error1(409, "HY000",
    "Invalid argument $1 for escape function QUELMARK_AGKR",
    "エスケープ関数 QUELMARK_AGKR の引数 $1 は無効です");
const Error1Factory& E_410 = Error1(410, "HY000",
    "Invalid argument $1 for escape function QUELMARK_CLOBTRANSLATE",
    "エスケープ関数 QUELMARK_CLOBTRANSLATE の引数 $1 は無効です");
const Error1Factory& E_411 = Error1(411, "HY000",
    "Invalid argument $1 for escape function QUELMARK_LOBSELECT",
    "エスケープ関数 QUELMARK_LOBSELECT の引数 $1 は無効です");
const Error1Factory& E_412 = Error1(412, "HY000",
    "Invalid argument $1 for escape function QUELMARK_RPO",
    "エスケープ関数 QUELMARK_RPO の引数 $1 は無効です");
// E_413 to E_415, E_419 and E_420 say that a number is needed and do not repeat the rejected text,
// which is why they take no arguments.
const ErrorDescriptor& E_413 = Error0(413, "HY000",
    "Escape function QUELMARK_ROWS_HANDLE requires numeric argument",
    "エスケープ関数 QUELMARK_ROWS_HANDLE には数値の引数が必要です");
const ErrorDescriptor& E_414 = Error0(414, "HY000",
    "Escape function QUELMARK_REQUEST_TIMEOUT requires numeric argument",
    "エスケープ関数 QUELMARK_REQUEST_TIMEOUT には数値の引数が必要です");
const ErrorDescriptor& E_415 = Error0(415, "HY000",
    "Escape function QUELMARK_SESSIONS requires numeric argument",
    "エスケープ関数 QUELMARK_SESSIONS には数値の引数が必要です");
const Error1Factory& E_416 = Error1(416, "HY000",
    "Escape function QUELMARK_SET_FILE_EXPORTER is unable to retrieve the RushdrainManager associated with the query '$1'",
    "エスケープ関数 QUELMARK_SET_FILE_EXPORTER は、クエリ '$1' に関連付けられた RushdrainManager を取得できません");
// E_417 and E_418 judge the quote and the separator one at a time. E_550 is for the pair: each may
// be acceptable alone, yet the two must differ.
const Error1Factory& E_417 = Error1(417, "HY000",
    "Escape function QUELMARK_FIELD_QUOTE has invalid argument $1",
    "エスケープ関数 QUELMARK_FIELD_QUOTE の引数 $1 は無効です");
const Error1Factory& E_418 = Error1(418, "HY000",
    "Escape function QUELMARK_FIELD_SEP has invalid argument $1",
    "エスケープ関数 QUELMARK_FIELD_SEP の引数 $1 は無効です");
const ErrorDescriptor& E_419 = Error0(419, "HY000",
    "Escape function QUELMARK_ERROR_QUERY_INTERVAL requires numeric argument",
    "エスケープ関数 QUELMARK_ERROR_QUERY_INTERVAL には数値の引数が必要です");
const ErrorDescriptor& E_420 = Error0(420, "HY000",
    "Escape function QUELMARK_ERROR_QUERY_COUNT requires numeric argument",
    "エスケープ関数 QUELMARK_ERROR_QUERY_COUNT には数値の引数が必要です");
// E_421, E_423 and E_426 say that the warnings, errors and logon sequence number functions each
// need quelmark_nativesql. E_422, E_424 and E_425 forbid the three possible pairs among them. A
// fourth function under the same rules would need one entry of the first kind and three of the
// second.
const ErrorDescriptor& E_421 = Error0(421, "HY000",
    "Escape function quelmark_nativesql is required with escape function quelmark_get_warnings",
    "エスケープ関数 quelmark_get_warnings には、エスケープ関数 quelmark_nativesql が必要です");
const ErrorDescriptor& E_422 = Error0(422, "HY000",
    "Escape functions quelmark_get_errors and quelmark_get_warnings cannot be used together",
    "エスケープ関数 quelmark_get_errors と quelmark_get_warnings は同時に使用できません");
const ErrorDescriptor& E_423 = Error0(423, "HY000",
    "Escape function quelmark_nativesql is required with escape function quelmark_get_errors",
    "エスケープ関数 quelmark_get_errors には、エスケープ関数 quelmark_nativesql が必要です");
const ErrorDescriptor& E_424 = Error0(424, "HY000",
    "Escape functions quelmark_logon_sequence_number and quelmark_get_warnings cannot be used together",
    "エスケープ関数 quelmark_logon_sequence_number と quelmark_get_warnings は同時に使用できません");
const ErrorDescriptor& E_425 = Error0(425, "HY000",
    "Escape functions quelmark_logon_sequence_number and quelmark_get_errors cannot be used together",
    "エスケープ関数 quelmark_logon_sequence_number と quelmark_get_errors は同時に使用できません");
const ErrorDescriptor& E_426 = Error0(426, "HY000",
    "Escape function quelmark_nativesql is required with escape function quelmark_logon_sequence_number",
    "エスケープ関数 quelmark_logon_sequence_number には、エスケープ関数 quelmark_nativesql が必要です");
// Key retrieval is refused for three reasons with separate codes: together with Rushdrain (E_427),
// together with Rushfill (E_428), or because the database lacks support for it (E_429).
const ErrorDescriptor& E_427 = Error0(427, "HY000",
    "Auto-Generated Key Retrieval (AGKR) cannot be used with Rushdrain",
    "自動生成キー取得 (AGKR) は Rushdrain と併用できません");
const ErrorDescriptor& E_428 = Error0(428, "HY000",
    "Auto-Generated Key Retrieval (AGKR) cannot be used with Rushfill",
    "自動生成キー取得 (AGKR) は Rushfill と併用できません");
const ErrorDescriptor& E_429 = Error0(429, "HY000",
    "Database does not support Auto-Generated Key Retrieval (AGKR)",
    "データベースは自動生成キー取得 (AGKR) をサポートしていません");
// The brace is plain text, as arguments are marked by a dollar sign and a number. E_430 is for a
// closing brace that is missing and E_434 for one that is not expected.
const ErrorDescriptor& E_430 = Error0(430, "HY000",
    "Missing escape syntax character }",
    "エスケープ構文の文字 } がありません");
// E_431 to E_433 report unbalanced or surplus parentheses within one escape. As an example, f(a))
// has one close too many and f((a) one open too many, while E_432 is about the number of complete
// pairs.
const ErrorDescriptor& E_431 = Error0(431, "HY000",
    "Too many close parentheses inside escape syntax",
    "エスケープ構文内の閉じ括弧が多すぎます");
const ErrorDescriptor& E_432 = Error0(432, "HY000",
    "Too many pairs of parentheses inside escape syntax",
    "エスケープ構文内の括弧の組が多すぎます");
const ErrorDescriptor& E_433 = Error0(433, "HY000",
    "Too many open parentheses inside escape syntax",
    "エスケープ構文内の開き括弧が多すぎます");
const ErrorDescriptor& E_434 = Error0(434, "HY000",
    "Unexpected escape syntax character }",
    "予期しないエスケープ構文の文字 } があります");
const Error1Factory& E_435 = Error1(435, "HY000",
    "Unrecognized escape syntax $1",
    "エスケープ構文 $1 を認識できません");
// E_437 has the same text, so the code is what tells these two apart. E_438 is the counterpart for
// the Config Response parcel.
const ErrorDescriptor& E_436 = Error0(436, "08000",
    "The Quelmark Database did not provide the expected SSO Response parcel",
    "Quelmark Databaseから、想定された SSO Response パーセルが返されませんでした");
const ErrorDescriptor& E_437 = Error0(437, "08000",
    "The Quelmark Database did not provide the expected SSO Response parcel",
    "Quelmark Databaseから、想定された SSO Response パーセルが返されませんでした");
const ErrorDescriptor& E_438 = Error0(438, "08000",
    "The Quelmark Database did not provide the expected Config Response parcel",
    "Quelmark Databaseから、想定された Config Response パーセルが返されませんでした");
// E_439 and E_440 mirror each other, and so do their arguments: the port that did connect is $1
// and the one that could not be reached is $2. With 1025 as the Quelmark port and 443 as the HTTPS
// port, E_439 takes 1025, 443 and E_440 takes 443, 1025.
const Error2Factory& E_439 = Error2(439, "08000",
    "sslmode=PREFER cannot use Quelmark port $1 connection because the database has HTTPS connections enabled, but a connection cannot be made on HTTPS port $2",
    "sslmode=PREFER では Quelmark ポート $1 の接続を使用できません。データベースで HTTPS 接続が有効になっていますが、HTTPS ポート $2 で接続できないためです");
const Error2Factory& E_440 = Error2(440, "08000",
    "sslmode=ALLOW cannot use HTTPS port $1 connection because the database has Quelmark port connections enabled, but a connection cannot be made on Quelmark port $2",
    "sslmode=ALLOW では HTTPS ポート $1 の接続を使用できません。データベースで Quelmark ポート接続が有効になっていますが、Quelmark ポート $2 で接続できないためです");
// The unit is part of the sentence, so $1 is a bare number of bytes; $2 is the response itself.
const Error2Factory& E_441 = Error2(441, "08000",
    "The database returned an unexpected $1 byte length HTTP response $2",
    "データベースから予期しない $1 バイト長の HTTP 応答 $2 が返されました");
// E_442 and E_443 concern an exchange on which a request was being sent or answered, and use
// HY000. E_444 to E_446 are for connections that could not be made and use 08001, the state for
// that case.
const Error1Factory& E_442 = Error1(442, "HY000",
    "Failed to read HTTP response from $1",
    "$1 からの HTTP 応答の読み取りに失敗しました");
const Error1Factory& E_443 = Error1(443, "HY000",
    "Failed to transmit HTTP request to $1",
    "$1 への HTTP リクエストの送信に失敗しました");
const Error1Factory& E_444 = Error1(444, "08001",
    "Failed to connect to $1",
    "$1 への接続に失敗しました");
// The cause lies in earlier attempts: all addresses failed within the last $2 seconds. The text
// names the time-to-live because a failure older than that no longer counts, so a later attempt
// may get further.
const Error2Factory& E_445 = Error2(445, "08001",
    "Failed to connect to $1 because all IP addresses for this database have had recent connection failures within the Connect Failure Time-to-Live of $2 seconds",
    "$1 への接続に失敗しました。このデータベースのすべての IP アドレスで、接続失敗の有効期間 (Connect Failure Time-to-Live) である $2 秒以内に接続障害が発生しています");
// "ms" is written after $3, so the timeout is passed as a plain number. $4 has no unit in either
// template, so the elapsed time must bring its own. The Japanese starts with the target ($2) and
// then gives $1.
const Error4Factory& E_446 = Error4(446, "08001",
    "$1 connection attempt to $2 with timeout $3 ms took $4 and failed",
    "$2 への $1 接続を $3 ミリ秒のタイムアウトで試行しましたが、$4 かかり、最終的に接続に失敗しました。");
const Error2Factory& E_447 = Error2(447, "HY000",
    "JSON key $1 has non-numeric value $2",
    "JSON キー $1 に数値でない値 $2 があります");
const Error1Factory& E_448 = Error1(448, "HY000",
    "Cannot compose regular expression for JSON key $1",
    "JSON キー $1 の正規表現を作成できません");
const ErrorDescriptor& E_449 = Error0(449, "HY000",
    "HttpServer received unspecified error with no description",
    "HttpServer が説明のない詳細不明のエラーを受信しました");
// E_450, E_576 and E_577 all concern code_append_file: the file cannot be opened, it is refused
// because of what it is or who may write it, or the device code message cannot be written to it.
const Error1Factory& E_450 = Error1(450, "08000",
    "Unable to open file $1 specified by code_append_file connection parameter",
    "code_append_file 接続パラメーターで指定されたファイル $1 を開けません");
// Among the Identity Provider entries, "parse" means that an answer came but could not be
// understood (E_452, E_496), and "obtain" that the item was not got (E_453, E_454, E_566, E_567).
const ErrorDescriptor& E_452 = Error0(452, "08000",
    "Failed to parse Device Authorization Response from Identity Provider",
    "ID プロバイダーからのデバイス認可応答 (Device Authorization Response) を解析できませんでした");
const ErrorDescriptor& E_453 = Error0(453, "08000",
    "Failed to obtain Device Authorization Response from Identity Provider",
    "ID プロバイダーからデバイス認可応答 (Device Authorization Response) を取得できませんでした");
const ErrorDescriptor& E_454 = Error0(454, "08000",
    "Failed to obtain token endpoint from Identity Provider",
    "ID プロバイダーからトークン エンドポイントを取得できませんでした");
const Error1Factory& E_455 = Error1(455, "08000",
    "Unable to load properties file $1",
    "プロパティ ファイル $1 をロードできません");
const Error1Factory& E_456 = Error1(456, "08000",
    "Unable to decrypt password file $1",
    "パスワード ファイル $1 を復号できません");
// A hash mismatch shows that the two files do not belong together as they stand, but not which of
// them changed. The text therefore names both and says "and/or".
const Error2Factory& E_457 = Error2(457, "08000",
    "Hash mismatch indicates possible tampering with file $1 and/or file $2",
    "ハッシュの不一致は、ファイル $1 とファイル $2 のいずれかまたは両方が改ざんされた可能性を示しています");
// From here to E_483, entries for a missing item take the file name alone, while those for an
// invalid or unexpected item add $2 to show or explain it.
const Error1Factory& E_458 = Error1(458, "08000",
    "Encrypted password file $1 is missing hash",
    "暗号化パスワード ファイル $1 にハッシュがありません");
// The params have to be present (E_461), decode from hex (E_460) and then hold valid ASN1 (E_459),
// so the three codes show how far the reading of the file got.
const Error2Factory& E_459 = Error2(459, "08000",
    "Encrypted password file $1 contains invalid ASN1-encoded params: $2",
    "暗号化パスワード ファイル $1 に無効な ASN1 エンコードのパラメーターが含まれています: $2");
const Error2Factory& E_460 = Error2(460, "08000",
    "Encrypted password file $1 contains invalid hex-encoded params: $2",
    "暗号化パスワード ファイル $1 に無効な 16 進エンコードのパラメーターが含まれています: $2");
const Error1Factory& E_461 = Error1(461, "08000",
    "Encrypted password file $1 is missing params",
    "暗号化パスワード ファイル $1 にパラメーターがありません");
const Error2Factory& E_462 = Error2(462, "08000",
    "Encrypted password file $1 contains an invalid password: $2",
    "暗号化パスワード ファイル $1 に無効なパスワードが含まれています: $2");
const Error1Factory& E_463 = Error1(463, "08000",
    "Encrypted password file $1 is missing a password",
    "暗号化パスワード ファイル $1 にパスワードがありません");
// mac and mackey are two separate items of the key file: E_464 and E_465 are about the first,
// E_466 and E_467 about the second. A colon precedes the detail in the mackey text but not in the
// mac text.
const Error2Factory& E_464 = Error2(464, "08000",
    "Password encryption key file $1 contains invalid mac $2",
    "パスワード暗号化キー ファイル $1 に無効な mac $2 が含まれています");
const Error1Factory& E_465 = Error1(465, "08000",
    "Password encryption key file $1 is missing a mac",
    "パスワード暗号化キー ファイル $1 に mac がありません");
const Error2Factory& E_466 = Error2(466, "08000",
    "Password encryption key file $1 contains an invalid mackey: $2",
    "パスワード暗号化キー ファイル $1 に無効な mackey が含まれています: $2");
const Error1Factory& E_467 = Error1(467, "08000",
    "Password encryption key file $1 is missing a mackey",
    "パスワード暗号化キー ファイル $1 に mackey がありません");
const Error2Factory& E_468 = Error2(468, "08000",
    "Password encryption key file $1 contains an invalid key: $2",
    "パスワード暗号化キー ファイル $1 に無効なキーが含まれています: $2");
const Error1Factory& E_469 = Error1(469, "08000",
    "Password encryption key file $1 is missing a key",
    "パスワード暗号化キー ファイル $1 にキーがありません");
// Padding (E_470), mode (E_471) and algorithm are checked as parts of a transformation, and E_473
// is for a transformation that is invalid as a whole.
const Error2Factory& E_470 = Error2(470, "08000",
    "Password encryption key file $1 contains invalid padding $2",
    "パスワード暗号化キー ファイル $1 に無効なパディング $2 が含まれています");
const Error2Factory& E_471 = Error2(471, "08000",
    "Password encryption key file $1 contains invalid mode $2",
    "パスワード暗号化キー ファイル $1 に無効なモード $2 が含まれています");
// The key file names an algorithm on its own and again within its transformation, and the two must
// agree. $2 is the first and $3 the one taken from the transformation.
const Error3Factory& E_472 = Error3(472, "08000",
    "Password encryption key file $1 algorithm $2 differs from transformation algorithm $3",
    "パスワード暗号化キー ファイル $1 のアルゴリズム $2 が変換アルゴリズム $3 と異なります");
const Error2Factory& E_473 = Error2(473, "08000",
    "Password encryption key file $1 contains invalid transformation $2",
    "パスワード暗号化キー ファイル $1 に無効な変換 $2 が含まれています");
const Error1Factory& E_474 = Error1(474, "08000",
    "Password encryption key file $1 is missing a transformation",
    "パスワード暗号化キー ファイル $1 に変換がありません");
const Error2Factory& E_475 = Error2(475, "08000",
    "Password encryption key file $1 contains invalid algorithm $2",
    "パスワード暗号化キー ファイル $1 に無効なアルゴリズム $2 が含まれています");
const Error1Factory& E_476 = Error1(476, "08000",
    "Password encryption key file $1 is missing an algorithm",
    "パスワード暗号化キー ファイル $1 にアルゴリズムがありません");
// Arguments come in two pairs: key file and its match value, then password file and its match
// value. The values have to be equal, which ties a password file to the key it was encrypted with.
const Error4Factory& E_477 = Error4(477, "08000",
    "Password encryption key file $1 match value $2 differs from encrypted password file $3 match value $4",
    "パスワード暗号化キー ファイル $1 の照合値 $2 が、暗号化パスワード ファイル $3 の照合値 $4 と異なります");
const Error1Factory& E_478 = Error1(478, "08000",
    "Encrypted password file $1 is missing a match value",
    "暗号化パスワード ファイル $1 に照合値がありません");
const Error1Factory& E_479 = Error1(479, "08000",
    "Password encryption key file $1 is missing a match value",
    "パスワード暗号化キー ファイル $1 に照合値がありません");
// E_480 and E_482 are about the password file, E_481 and E_483 about the key file. The file kinds
// alternate within these four codes, so the right text has to be picked with care.
const Error2Factory& E_480 = Error2(480, "08000",
    "Encrypted password file $1 contains unexpected version $2",
    "暗号化パスワード ファイル $1 に予期しないバージョン $2 が含まれています");
const Error2Factory& E_481 = Error2(481, "08000",
    "Password encryption key file $1 contains unexpected version $2",
    "パスワード暗号化キー ファイル $1 に予期しないバージョン $2 が含まれています");
const Error1Factory& E_482 = Error1(482, "08000",
    "Encrypted password file $1 is missing a version value",
    "暗号化パスワード ファイル $1 にバージョン値がありません");
const Error1Factory& E_483 = Error1(483, "08000",
    "Password encryption key file $1 is missing a version value",
    "パスワード暗号化キー ファイル $1 にバージョン値がありません");
// The first resource name is the key and the second the password. E_484 and E_485 describe them in
// that order, but E_486 to E_489 put the second argument on the even number and the first on the
// odd one, so the codes cannot be chosen by a common offset.
const Error1Factory& E_484 = Error1(484, "08000",
    "The first argument of the encrypted password string (the password encryption key resource name) does not start with the required prefix $1",
    "暗号化パスワード文字列の第 1 引数 (パスワード暗号化キーのリソース名) が、必須のプレフィックス $1 で始まっていません");
const Error1Factory& E_485 = Error1(485, "08000",
    "The second argument of the encrypted password string (the encrypted password resource name) does not start with the required prefix $1",
    "暗号化パスワード文字列の第 2 引数 (暗号化パスワードのリソース名) が、必須のプレフィックス $1 で始まっていません");
const ErrorDescriptor& E_486 = Error0(486, "08000",
    "The second argument of the encrypted password string (the encrypted password resource name) is missing",
    "暗号化パスワード文字列の第 2 引数 (暗号化パスワードのリソース名) がありません");
const ErrorDescriptor& E_487 = Error0(487, "08000",
    "The first argument of the encrypted password string (the password encryption key resource name) is missing",
    "暗号化パスワード文字列の第 1 引数 (パスワード暗号化キーのリソース名) がありません");
const ErrorDescriptor& E_488 = Error0(488, "08000",
    "The second argument of the encrypted password string (the encrypted password resource name) contains non-permitted whitespace",
    "暗号化パスワード文字列の第 2 引数 (暗号化パスワードのリソース名) に、使用できない空白文字が含まれています");
const ErrorDescriptor& E_489 = Error0(489, "08000",
    "The first argument of the encrypted password string (the password encryption key resource name) contains non-permitted whitespace",
    "暗号化パスワード文字列の第 1 引数 (パスワード暗号化キーのリソース名) に、使用できない空白文字が含まれています");
// The required count of 2 is fixed in the text and $1 is the number found. With one name it reads
// "contains 1 resource name(s), but must contain 2 resource names".
const Error1Factory& E_490 = Error1(490, "08000",
    "The encrypted password string contains $1 resource name(s), but must contain 2 resource names",
    "暗号化パスワード文字列に $1 個のリソース名が含まれていますが、リソース名は 2 個である必要があります");
// Counts the characters on either side of the encrypted password string. One character before it
// and two after it give $1 = 1 and $2 = 2; the characters themselves are not shown.
const Error2Factory& E_491 = Error2(491, "08000",
    "The password must consist solely of an encrypted password string, but it contains $1 leading character(s) and $2 trailing character(s) outside the encrypted password string",
    "パスワードは暗号化パスワード文字列のみで構成する必要がありますが、暗号化パスワード文字列の外側に先頭の $1 文字と末尾の $2 文字が含まれています");
// The prefix was found, so the text was meant as an encrypted password string, but its end was
// not. Both markers are arguments, which keeps them out of the translations.
const Error2Factory& E_492 = Error2(492, "08000",
    "Encrypted password string contains prefix $1 but is missing suffix $2",
    "暗号化パスワード文字列にプレフィックス $1 が含まれていますが、サフィックス $2 がありません");
const Error1Factory& E_493 = Error1(493, "08000",
    "Hostname lookup failed for $1",
    "$1 のホスト名の検索に失敗しました");
// E_495 has the same text, and the code is what separates them.
const Error1Factory& E_494 = Error1(494, "08000",
    "Connection parameter logdata is required with logmech $1",
    "接続パラメーター logdata は logmech $1 で必須です");
const Error1Factory& E_495 = Error1(495, "08000",
    "Connection parameter logdata is required with logmech $1",
    "接続パラメーター logdata は logmech $1 で必須です");
const ErrorDescriptor& E_496 = Error0(496, "08000",
    "Failed to parse metadata JSON from Identity Provider",
    "ID プロバイダーからのメタデータ JSON を解析できませんでした");
const Error1Factory& E_497 = Error1(497, "08000",
    "Connection parameter jws_private_key is required with logmech $1",
    "接続パラメーター jws_private_key は logmech $1 で必須です");
const Error1Factory& E_498 = Error1(498, "08000",
    "Failed to construct JWT Bearer Token for logmech $1",
    "logmech $1 の JWT ベアラー トークンを作成できませんでした");
const Error1Factory& E_499 = Error1(499, "08000",
    "Invalid argument $1 was specified for the jws_algorithm connection parameter",
    "jws_algorithm 接続パラメーターに無効な引数 $1 が指定されました");
// Applies to a batch with no rows at all. E_512 is for a request whose bound values are missing.
const ErrorDescriptor& E_500 = Error0(500, "HY000",
    "Empty batch contains no rows",
    "空のバッチには行が含まれていません");
// Row 1 sets the pattern for the batch, so its number is fixed in the text. With 3, 5 and 2 it
// reads "Batch row 1 bound parameter count 3 differs from batch row 5 bound parameter count 2".
const Error3Factory& E_501 = Error3(501, "HY000",
    "Batch row 1 bound parameter count $1 differs from batch row $2 bound parameter count $3",
    "バッチ行 1 のバインドされたパラメーター数 $1 が、バッチ行 $2 のバインドされたパラメーター数 $3 と異なります");
// Row 1 is again the reference: $3 and $4 describe the type found in the later row, $5 and $6 the
// type in row 1. The second of each pair goes in parentheses.
const Error6Factory& E_502 = Error6(502, "HY000",
    "Batch row $1 bound parameter $2 type $3 ($4) differs from batch row 1 type $5 ($6)",
    "バッチ行 $1 のバインドされたパラメーター $2 のタイプ $3 ($4) が、バッチ行 1 のタイプ $5 ($6) と異なります");
const ErrorDescriptor& E_503 = Error0(503, "08S01",
    "Unable to reconnect to the Quelmark Database",
    "Quelmark Databaseに再接続できません");
// E_504 to E_510 and E_520 to E_526 are two runs of the same seven Rushfill refusals in the same
// order, 16 codes apart. Wording changed in one run has to be changed in the other to keep them
// equal.
const ErrorDescriptor& E_504 = Error0(504, "HY000",
    "Cannot Rushfill because StatementInfo parcel support is not available",
    "StatementInfo パーセルのサポートが利用できないため、Rushfill を実行できません");
const ErrorDescriptor& E_505 = Error0(505, "HY000",
    "Cannot Rushfill because statement is not an INSERT",
    "ステートメントが INSERT ではないため、Rushfill を実行できません");
const ErrorDescriptor& E_506 = Error0(506, "HY000",
    "Cannot Rushfill a multi-statement request",
    "複数ステートメントのリクエストでは Rushfill を実行できません");
const ErrorDescriptor& E_507 = Error0(507, "HY000",
    "Cannot Rushfill because no metadata is available",
    "メタデータが利用できないため、Rushfill を実行できません");
const ErrorDescriptor& E_508 = Error0(508, "HY000",
    "Cannot Rushfill because the INSERT statement does not match the required syntax",
    "INSERT ステートメントが必要な構文に一致しないため、Rushfill を実行できません");
// The limit of 64000 is written into both templates here and in E_525, and only the actual size is
// an argument. If the limit in the code changes, all four strings have to follow.
const Error1Factory& E_509 = Error1(509, "HY000",
    "Cannot Rushfill because the potential row data size of $1 bytes exceeds 64000 bytes",
    "行データの最大サイズ $1 バイトが 64000 バイトを超えるため、Rushfill を実行できません");
const Error2Factory& E_510 = Error2(510, "HY000",
    "Cannot Rushfill because a data type of $1 in column $2 of the destination database table is not supported",
    "宛先データベース テーブルの列 $2 のデータ型 $1 がサポートされていないため、Rushfill を実行できません");
const ErrorDescriptor& E_511 = Error0(511, "HY000",
    "Cannot Rushfill because file importer is not set",
    "ファイル インポーターが設定されていないため、Rushfill を実行できません");
const ErrorDescriptor& E_512 = Error0(512, "HY000",
    "No bound parameter values specified",
    "バインドされたパラメーター値が指定されていません");
// Actual count first, expected second, after the row. E_514 is the form without a batch row, so
// its counts move up to $1 and $2.
const Error3Factory& E_513 = Error3(513, "HY000",
    "Batched row $1 actual bound parameter count $2 differs from expected bound parameter count $3",
    "バッチ行 $1 の実際のバインドされたパラメーター数 $2 が、想定されるバインドされたパラメーター数 $3 と異なります");
const Error2Factory& E_514 = Error2(514, "HY000",
    "Actual bound parameter count $1 differs from expected bound parameter count $2",
    "実際のバインドされたパラメーター数 $1 が、想定されるバインドされたパラメーター数 $2 と異なります");
// E_515 compares the bound type with an expected type. E_516, with the same five arguments, says
// that the bound type cannot go into the target column's type; E_527 repeats the text of E_516.
const Error5Factory& E_515 = Error5(515, "HY000",
    "Bound parameter $1 type $2 ($3) differs from expected type $4 ($5)",
    "バインドされたパラメーター $1 のタイプ $2 ($3) が、想定されるタイプ $4 ($5) と異なります");
const Error5Factory& E_516 = Error5(516, "HY000",
    "Bound parameter $1 type $2 ($3) is not supported with target column type $4 ($5)",
    "バインドされたパラメーター $1 のタイプ $2 ($3) は、ターゲット列のタイプ $4 ($5) ではサポートされていません");
// The expected count is $1 and the obtained one $2, while the Japanese starts with the table and
// ends with the expected count. With 5, 3 and T the English reads "Expected row count 5 but
// obtained row count 3 from Rushfill error table T".
const Error3Factory& E_517 = Error3(517, "HY000",
    "Expected row count $1 but obtained row count $2 from Rushfill error table $3",
    "Rushfill エラー テーブル $3 から取得した行数 $2 が、想定される行数 $1 と一致しません");
// The number of bad rows is passed in beside both counts and is not worked out by the template, so
// the caller has to keep the three consistent, for example 3 bad rows with 100 expected and 97
// found.
const Error4Factory& E_518 = Error4(518, "HY000",
    "Found $1 duplicate or faulty row(s) while ending Rushfill of database table $2: expected a row count of $3, got a row count of $4",
    "データベース テーブル $2 の Rushfill の終了中に、重複または不正な行が $1 行見つかりました: 想定される行数は $3 でしたが、実際の行数は $4 でした");
// The table is expected to be empty, so the 0 is part of the text and $1 is the count found. $3
// and $4 go on to describe a single row, even when $1 is higher.
const Error4Factory& E_519 = Error4(519, "HY000",
    "A row count of $1 was found in Rushfill table $2. A row count of 0 was expected. Row $3 has Unique Primary Index violation for data: $4",
    "Rushfill テーブル $2 で行数 $1 が見つかりました。想定される行数は 0 です。行 $3 でデータのユニーク プライマリ インデックス違反があります: $4");
const ErrorDescriptor& E_520 = Error0(520, "HY000",
    "Cannot Rushfill because StatementInfo parcel support is not available",
    "StatementInfo パーセルのサポートが利用できないため、Rushfill を実行できません");
const ErrorDescriptor& E_521 = Error0(521, "HY000",
    "Cannot Rushfill because statement is not an INSERT",
    "ステートメントが INSERT ではないため、Rushfill を実行できません");
const ErrorDescriptor& E_522 = Error0(522, "HY000",
    "Cannot Rushfill a multi-statement request",
    "複数ステートメントのリクエストでは Rushfill を実行できません");
const ErrorDescriptor& E_523 = Error0(523, "HY000",
    "Cannot Rushfill because no metadata is available",
    "メタデータが利用できないため、Rushfill を実行できません");
const ErrorDescriptor& E_524 = Error0(524, "HY000",
    "Cannot Rushfill because the INSERT statement does not match the required syntax",
    "INSERT ステートメントが必要な構文に一致しないため、Rushfill を実行できません");
const Error1Factory& E_525 = Error1(525, "HY000",
    "Cannot Rushfill because the potential row data size of $1 bytes exceeds 64000 bytes",
    "行データの最大サイズ $1 バイトが 64000 バイトを超えるため、Rushfill を実行できません");
const Error2Factory& E_526 = Error2(526, "HY000",
    "Cannot Rushfill because a data type of $1 in column $2 of the destination database table is not supported",
    "宛先データベース テーブルの列 $2 のデータ型 $1 がサポートされていないため、Rushfill を実行できません");
const Error5Factory& E_527 = Error5(527, "HY000",
    "Bound parameter $1 type $2 ($3) is not supported with target column type $4 ($5)",
    "バインドされたパラメーター $1 のタイプ $2 ($3) は、ターゲット列のタイプ $4 ($5) ではサポートされていません");
// The braces and function names are meant to be typed by the user, so both languages carry them
// unchanged; they contain no placeholders.
const Error2Factory& E_528 = Error2(528, "HY000",
    "A failure occurred while executing rows $1 through $2 of a batch request. Details of the failure can be found in the error string that is accessible using the escape functions {fn quelmark_nativesql}{fn quelmark_get_errors}.",
    "バッチリクエストの行 $1 から $2 の実行中に障害が発生しました。障害の詳細は、エスケープ関数 {fn quelmark_nativesql}{fn quelmark_get_errors} を使用して取得できるエラー文字列に記載されています。");
// With 2, 10 and 3 it begins "Batch request failed to execute 2 of 10 batched statements. Batched
// statement 3 failed". M_002 has the same structure for an error that comes from the database and
// not from the driver.
const Error5Factory& E_529 = Error5(529, "HY000",
    "Batch request failed to execute $1 of $2 batched statements. Batched statement $3 failed to execute because of Quelmark SQL Driver error $4, $5",
    "バッチリクエストの $2 件のステートメントのうち $1 件の実行に失敗しました。バッチ化されたステートメント $3 は、Quelmark SQLドライバ エラー $4、$5 により失敗しました");
const ErrorDescriptor& E_530 = Error0(530, "HY000",
    "The context associated with this SQL request has been canceled by another thread",
    "この SQL リクエストに関連付けられたコンテキストは、別のスレッドによってキャンセルされました");
const ErrorDescriptor& E_531 = Error0(531, "HY000",
    "The context timeout expired while the SQL request was being executed, so an Abort Request was sent to the Quelmark Database",
    "SQL リクエストの実行中にコンテキストのタイムアウトが経過したため、Quelmark Databaseに Abort Request を送信しました");
// E_534 repeats this text, and E_535 that of E_533, so the two pairs can be told apart by code.
const ErrorDescriptor& E_532 = Error0(532, "HY000",
    "Cannot Rushdrain because statement is not a SELECT",
    "ステートメントが SELECT ではないため、Rushdrain を実行できません");
const Error4Factory& E_533 = Error4(533, "HY000",
    "Cannot Rushdrain because a data type of $1 ($2) in column $3 of the selected table $4 is not supported",
    "選択されたテーブル $4 の列 $3 のデータ型 $1 ($2) がサポートされていないため、Rushdrain を実行できません");
const ErrorDescriptor& E_534 = Error0(534, "HY000",
    "Cannot Rushdrain because statement is not a SELECT",
    "ステートメントが SELECT ではないため、Rushdrain を実行できません");
const Error4Factory& E_535 = Error4(535, "HY000",
    "Cannot Rushdrain because a data type of $1 ($2) in column $3 of the selected table $4 is not supported",
    "選択されたテーブル $4 の列 $3 のデータ型 $1 ($2) がサポートされていないため、Rushdrain を実行できません");
// E_536 to E_539 check the metadata parameters Rushdrain works from: they may not be batched,
// there must be three of them, their types must be the expected ones, and their lengths must be
// equal.
const ErrorDescriptor& E_536 = Error0(536, "HY000",
    "Cannot Rushdrain batched metadata parameters",
    "バッチ化されたメタデータ パラメーターでは Rushdrain を実行できません");
// The expected count of 3 is fixed in the text and matches the three lengths E_539 lists, so a
// further metadata parameter would change both entries.
const Error1Factory& E_537 = Error1(537, "HY000",
    "Rushdrain expected metadata parameter count 3, got $1",
    "Rushdrain で想定されるメタデータ パラメーター数は 3 ですが、$1 でした");
const Error4Factory& E_538 = Error4(538, "HY000",
    "Rushdrain found unexpected metadata parameter $1 type $2 $3 value $4",
    "Rushdrain で予期しないメタデータ パラメーター $1 (タイプ $2 $3、値 $4) が見つかりました");
// The names uaScale, uaRawDataType and uaByteCount are literal text. The lengths have to be passed
// in that order, or they will be shown against the wrong name.
const Error3Factory& E_539 = Error3(539, "HY000",
    "Rushdrain expected equal lengths for metadata parameters, got len(uaScale)=$1, len(uaRawDataType)=$2, len(uaByteCount)=$3",
    "Rushdrain ではメタデータ パラメーターの長さが等しい必要がありますが、len(uaScale)=$1、len(uaRawDataType)=$2、len(uaByteCount)=$3 でした");
const Error1Factory& E_540 = Error1(540, "HY000",
    "Bound parameter values cannot be specified when using escape function $1",
    "エスケープ関数 $1 を使用する場合、バインドされたパラメーター値は指定できません");
const Error1Factory& E_541 = Error1(541, "HY000",
    "Read error: $1",
    "読み取りエラー: $1");
const Error1Factory& E_542 = Error1(542, "HY000",
    "Escape function QUELMARK_READ_CSV specifies an inaccessible file $1",
    "エスケープ関数 QUELMARK_READ_CSV に、アクセスできないファイル $1 が指定されています");
const Error1Factory& E_543 = Error1(543, "HY000",
    "Cannot Rushfill because an error occurred while reading data from the file $1",
    "ファイル $1 からのデータの読み取り中にエラーが発生したため、Rushfill を実行できません");
// QM2 accepts nothing but a user name with a password, whereas LDAP in E_545 takes logdata as an
// alternative. The two texts therefore cannot share an entry with the mechanism as argument.
const ErrorDescriptor& E_544 = Error0(544, "08000",
    "QM2 logon mechanism requires username and password",
    "QM2 ログオン メカニズムにはユーザー名とパスワードが必要です");
const ErrorDescriptor& E_545 = Error0(545, "08000",
    "LDAP logon mechanism requires username and password, or logdata",
    "LDAP ログオン メカニズムにはユーザー名とパスワード、または logdata が必要です");
// The file leads as $1, which moves type, column and table one place up from where E_533 has them.
// The same table is $4 there and $5 here.
const Error5Factory& E_546 = Error5(546, "HY000",
    "Cannot export result set to file $1 because a data type of $2 ($3) in column $4 of the selected table $5 is not supported for CSV exports.",
    "選択されたテーブル $5 の列 $4 のデータ型 $2 ($3) は CSV エクスポートでサポートされていないため、結果セットをファイル $1 にエクスポートできません。");
// The statement produced no result set, so there is nothing to export. The activity type in $2 is
// quoted by the template and shows what kind of statement it was.
const Error3Factory& E_547 = Error3(547, "HY000",
    "No result set was produced for statement $1 (activity type '$2'). Cannot export results to file $3.",
    "ステートメント $1 (アクティビティ タイプ '$2') の結果セットが生成されませんでした。結果をファイル $3 にエクスポートできません。");
// $1 is the directive name that mapWriteFileEscFuncNames gives for the exporter type, for example
// 1 leads to "QUELMARK_WRITE_CSV".
const Error2Factory& E_548 = Error2(548, "HY000",
    "Escape function $1 specifies an inaccessible file $2",
    "エスケープ関数 $1 に、アクセスできないファイル $2 が指定されています");
const Error2Factory& E_549 = Error2(549, "HY000",
    "The Quelmark Database reported non-successful status code $1 for statement $2",
    "Quelmark Databaseがステートメント $2 に対して失敗を示すステータス コード $1 を報告しました");
const Error1Factory& E_550 = Error1(550, "HY000",
    "Different values must be specified for the field quote and field separator characters, but the same value $1 was used",
    "フィールドの引用符文字と区切り文字には異なる値を指定する必要がありますが、同じ値 $1 が使用されました");
const Error1Factory& E_552 = Error1(552, "HY000",
    "Do not specify user with logmech $1",
    "logmech $1 では user を指定しないでください");
const Error1Factory& E_553 = Error1(553, "HY000",
    "Do not specify password with logmech $1",
    "logmech $1 では password を指定しないでください");
const Error1Factory& E_554 = Error1(554, "HY000",
    "Do not specify logdata with logmech $1",
    "logmech $1 では logdata を指定しないでください");
const Error1Factory& E_555 = Error1(555, "HY000",
    "Browser Authentication Mechanism requires browser to be specified for $1",
    "ブラウザー認証メカニズムでは、$1 に対して browser を指定する必要があります");
const Error1Factory& E_556 = Error1(556, "HY000",
    "This database does not support logmech $1",
    "このデータベースは logmech $1 をサポートしていません");
// The response code comes before the URL, while the Japanese names the URL first.
const Error2Factory& E_558 = Error2(558, "HY000",
    "Received error response code $1 from URL $2",
    "URL $2 からエラー応答コード $1 を受信しました");
// E_559 to E_563 cover the local HTTP exchange with the browser: accepting the request, reading
// headers, setting a deadline, answering, and creating the listener. The listener must exist
// before the others can happen, although it has the last of the five codes.
const ErrorDescriptor& E_559 = Error0(559, "08000",
    "Failed to accept HTTP request from browser",
    "ブラウザーからの HTTP リクエストを受け付けられませんでした");
const ErrorDescriptor& E_560 = Error0(560, "08000",
    "Failed to read HTTP headers from browser",
    "ブラウザーからの HTTP ヘッダーを読み取れませんでした");
const ErrorDescriptor& E_561 = Error0(561, "08000",
    "Failed to set deadline for HTTP request from browser",
    "ブラウザーからの HTTP リクエストの期限を設定できませんでした");
const ErrorDescriptor& E_562 = Error0(562, "08000",
    "Failed to transmit HTTP response to browser",
    "ブラウザーへの HTTP 応答を送信できませんでした");
const ErrorDescriptor& E_563 = Error0(563, "08000",
    "Failed to create HTTP listener for Browser Authentication",
    "ブラウザー認証用の HTTP リスナーを作成できませんでした");
// E_564 is for a browser that could not be started. E_565 comes later in the sign-on, when the
// wait for an authorization code ended without one.
const Error1Factory& E_564 = Error1(564, "HY000",
    "Cannot start browser command $1",
    "ブラウザー コマンド $1 を開始できません");
const Error1Factory& E_565 = Error1(565, "HY000",
    "Did not receive authorization code for logmech $1",
    "logmech $1 の認可コードを受信しませんでした");
const ErrorDescriptor& E_566 = Error0(566, "08000",
    "Failed to obtain metadata from Identity Provider",
    "ID プロバイダーからメタデータを取得できませんでした");
const ErrorDescriptor& E_567 = Error0(567, "08000",
    "Failed to obtain token from Identity Provider",
    "ID プロバイダーからトークンを取得できませんでした");
const Error2Factory& E_568 = Error2(568, "08000",
    "Missing $1 in response from Identity Provider $2",
    "ID プロバイダー $2 からの応答に $1 がありません");
const Error3Factory& E_569 = Error3(569, "HY000",
    "Requested SESSIONS=$1 was overridden by a Workload Management rule as a session count of $2 for statement $3",
    "ステートメント $3 で要求された SESSIONS=$1 は、ワークロード管理ルールによりセッション数 $2 に変更されました");
// Uses 08S01, as E_301 does for a lost connection, so a caller that watches this state treats a
// closed connection and a broken one alike.
const ErrorDescriptor& E_570 = Error0(570, "08S01",
    "Connection is closed",
    "接続はクローズされています");
// One load cannot mix Vector columns bound as VARBYTE with others bound as VARCHAR. $2 is the
// VARBYTE column and $3 the VARCHAR one; swapped, the message would describe both wrongly. E_572
// has the same text.
const Error3Factory& E_571 = Error3(571, "HY000",
    "Cannot Rushfill $1 Vector column $2 with bound VARBYTE value and Vector column $3 with bound VARCHAR value",
    "VARBYTE 値がバインドされた Vector 列 $2 と VARCHAR 値がバインドされた Vector 列 $3 があるため、$1 を Rushfill できません");
const Error3Factory& E_572 = Error3(572, "HY000",
    "Cannot Rushfill $1 Vector column $2 with bound VARBYTE value and Vector column $3 with bound VARCHAR value",
    "VARBYTE 値がバインドされた Vector 列 $2 と VARCHAR 値がバインドされた Vector 列 $3 があるため、$1 を Rushfill できません");
const Error3Factory& E_573 = Error3(573, "HY000",
    "Parameter $1 type $2 value must be an integer not $3",
    "パラメーター $1 (タイプ $2) の値は $3 ではなく整数である必要があります");
const Error2Factory& E_574 = Error2(574, "HY000",
    "Escape function $1 cannot prepare INSERT statement: $2",
    "エスケープ関数 $1 で INSERT ステートメントを準備できません: $2");
const Error2Factory& E_575 = Error2(575, "HY000",
    "Escape function $1 specifies an inaccessible or malformed file $2",
    "エスケープ関数 $1 に、アクセスできないか形式が正しくないファイル $2 が指定されています");
// Three conditions must hold together: a regular file, owned by the current user, and not writable
// by anyone else. The text lists them all because it does not tell which one failed.
const Error1Factory& E_576 = Error1(576, "08000",
    "Refused file $1 specified by code_append_file connection parameter: it must be a regular file owned by the current user that no other user can write",
    "code_append_file 接続パラメーターで指定されたファイル $1 は使用できません: 現在のユーザーが所有し、他のユーザーが書き込めない通常ファイルである必要があります");
const Error1Factory& E_577 = Error1(577, "08000",
    "Unable to write the device code message to $1 specified by code_append_file connection parameter",
    "code_append_file 接続パラメーターで指定された $1 にデバイス コードのメッセージを書き込めません");
// The size limit is an argument here, unlike the fixed 64000 in E_509, so changing the limit in
// the code needs no edit to the templates.
const Error1Factory& E_578 = Error1(578, "HY000",
    "quelmark_web_service result text would be longer than $1 bytes",
    "quelmark_web_service の結果テキストが $1 バイトを超えます");
// A session opened with host -none has nothing to send a database request to. The text lists what
// it does serve, so a new directive usable without a database has to be added in both languages.
const ErrorDescriptor& E_579 = Error0(579, "HY000",
    "A token-mode session without a database (host -none) cannot run requests that need the database; it serves quelmark_nativesql requests with the quelmark_provide and quelmark_web_service directives",
    "データベースのないトークン モードのセッション (host -none) では、データベースを必要とする要求を実行できません。quelmark_provide および quelmark_web_service ディレクティブを使用する quelmark_nativesql 要求のみを処理します");
// 40001 is the state that tells a caller to retry the transaction. That holds here because the
// rollback is certain: none of the work is kept, so running the whole transaction again does not
// repeat anything.
const ErrorDescriptor& E_580 = Error0(580, "40001",
    "The Quelmark Database rolled back the request's transaction while the connection was lost and restored: none of the transaction's work is in the database; run the transaction again",
    "接続が失われて回復する間に、Quelmark Databaseがリクエストのトランザクションをロールバックしました: トランザクションの作業はデータベースにありません。トランザクションを再実行してください");
// The rollback is known to have worked, so the rows may be loaded again. $2 counts rows that
// earlier executions had already reported as loaded, which is why the user has to be told they are
// gone.
const Error2Factory& E_581 = Error2(581, "HY000",
    "The Rushfill of $1 was not committed when its connection closed and was rolled back: none of the $2 row(s) its executions reported is in the table",
    "$1 の Rushfill は接続のクローズ時にコミットされていなかったため、ロールバックされました: 実行で報告された $2 行はいずれもテーブルにありません");
// The counterpart of E_581 when the rollback itself failed. Whether the rows are in the table is
// open, and the load may still hold the table, so the advice is to look first and not to repeat
// the load.
const Error2Factory& E_582 = Error2(582, "HY000",
    "The Rushfill of $1 was not committed when its connection closed, and its rollback failed: the $2 row(s) its executions reported may be in the table, or the load may still hold it; look at the table before loading them again",
    "$1 の Rushfill は接続のクローズ時にコミットされておらず、そのロールバックは失敗しました: 実行で報告された $2 行がテーブルにあるか、ロードがテーブルを保持している可能性があります。再度ロードする前にテーブルを確認してください");
// 40003 means that completion is unknown. This entry warns that the transaction may have been
// rolled back, whereas E_599, with state 08007, warns that it may have been committed.
const ErrorDescriptor& E_583 = Error0(583, "40003",
    "The outcome of the request is unknown: it was sent but its answer did not arrive, so its transaction may have been rolled back; look at the tables before going on",
    "リクエストの結果は不明です: 送信されましたが応答が届かなかったため、そのトランザクションはロールバックされた可能性があります。続行する前にテーブルを確認してください");
// Shares state 40001 with E_580 but must not be answered by running the whole request again: the
// part up to its commit is in the database and would be applied twice. The code or the text has to
// be consulted to tell the two apart.
const ErrorDescriptor& E_584 = Error0(584, "40001",
    "The Quelmark Database rolled back the transaction the request opened after its commit while the connection was lost and restored: the work the request committed is in the database, none after that commit is; run only the work after it again",
    "接続が失われて回復する間に、Quelmark Databaseはリクエストがコミットの後に開いたトランザクションをロールバックしました: リクエストがコミットした作業はデータベースにありますが、そのコミット以降の作業はありません。コミット以降の作業のみを再実行してください");
// E_591 has the same text under another code. Rushfill needs an empty destination table, so rows
// left from an earlier load lead here too.
const Error1Factory& E_590 = Error1(590, "HY000",
    "Cannot Rushfill because the destination database table $1 already contains rows",
    "宛先データベース テーブル $1 に既に行が含まれているため、Rushfill できません");
const Error1Factory& E_591 = Error1(591, "HY000",
    "Cannot Rushfill because the destination database table $1 already contains rows",
    "宛先データベース テーブル $1 に既に行が含まれているため、Rushfill できません");
// The rows of the earlier run still depend on the request, so the order is to close them and then
// run it again.
const ErrorDescriptor& E_592 = Error0(592, "HY000",
    "Cannot run the Rushdrain request again while its rows are open; close them first",
    "Rushdrain リクエストの行が開いている間は、そのリクエストを再実行できません。先に行を閉じてください");
// END LOADING is the point at which the rows may become permanent. Once it has been sent without
// an answer, neither success nor failure can be claimed, hence 40003 and the advice to look at the
// table.
const Error1Factory& E_593 = Error1(593, "40003",
    "The outcome of the Rushfill of $1 is unknown: END LOADING was sent but its answer did not arrive, so the rows may have been committed; look at the table before loading them again",
    "$1 の Rushfill の結果は不明です: END LOADING は送信されましたが応答が届かなかったため、行がコミットされている可能性があります。再度ロードする前にテーブルを確認してください");
// The failure is certain and the load was discarded, so the same rows can be sent again. E_595 is
// for a load with earlier executions whose reported rows were lost as well.
const Error1Factory& E_594 = Error1(594, "HY000",
    "The Rushfill of $1 failed and was discarded: none of its rows is in the table",
    "$1 の Rushfill は失敗して破棄されました: その行はテーブルにありません");
// Earlier executions had reported $2 rows before the load failed. Without this sentence a user
// would take those rows as loaded, because their executions had succeeded.
const Error2Factory& E_595 = Error2(595, "HY000",
    "The Rushfill of $1 failed and was discarded: none of its rows is in the table, including the $2 row(s) that its earlier executions reported",
    "$1 の Rushfill は失敗して破棄されました: 以前の実行で報告された $2 行を含め、その行はテーブルにありません");
// Names the connection handle as well as the rows handle, since the rows were closed as a
// consequence of closing the connection and not by a call on the rows.
const Error2Factory& E_596 = Error2(596, "08S01",
    "Rows handle $1 was closed with its connection handle $2",
    "行ハンドル $1 は接続ハンドル $2 とともにクローズされました");
const Error1Factory& E_597 = Error1(597, "HY000",
    "Cannot write the export file $1",
    "エクスポート ファイル $1 に書き込めません");
// Limits the doubt to one range of rows. With 11 and 20, those ten rows may or may not be in the
// table, and the text makes no statement about the others.
const Error2Factory& E_598 = Error2(598, "40003",
    "The outcome of rows $1 through $2 of the request is unknown: they were sent but their answer did not arrive, so they may have taken effect; look at the table before sending them again",
    "リクエストの行 $1 から $2 の結果は不明です: 送信されましたが応答が届かなかったため、これらの行は反映された可能性があります。再度送信する前にテーブルを確認してください");
// 08007 is the state for a connection failure during a transaction whose result is not known.
// Repeating the request unchecked could apply committed work a second time.
const ErrorDescriptor& E_599 = Error0(599, "08007",
    "The outcome of the request is unknown: it was sent but its answer did not arrive, so its transaction may have been committed; look at the tables before running it again",
    "リクエストの結果は不明です: 送信されましたが応答が届かなかったため、そのトランザクションはコミットされた可能性があります。再度実行する前にテーブルを確認してください");
// With 2, 10, 3, an error and a place, it reads "Rushfill failed to insert 2 of 10 batched rows.
// Batched row 3 failed to insert". The Japanese gives the total before the failed count and the
// place before the error. M_001 is the form for a single row.
const Error5Factory& M_000 = Error5(0, "HY000",
    "Rushfill failed to insert $1 of $2 batched rows. Batched row $3 failed to insert because of Quelmark Database error $4 in $5",
    "Rushfill でバッチ化された $2 行のうち $1 行の挿入に失敗しました。バッチ化された行 $3 は、$5 での Quelmark Databaseエラー $4 により挿入に失敗しました");
const Error2Factory& M_001 = Error2(0, "HY000",
    "Rushfill failed to insert row because of Quelmark Database error $1 in $2",
    "$2 での Quelmark Databaseエラー $1 により、Rushfill で行の挿入に失敗しました");
// The database counterpart of E_529, with the same five positions. As its code is 0, a caller has
// to take the error number from the text in $4 and not from the entry.
const Error5Factory& M_002 = Error5(0, "HY000",
    "Batch request failed to execute $1 of $2 batched statements. Batched statement $3 failed to execute because of Quelmark Database error $4, $5",
    "バッチリクエストの $2 件のステートメントのうち $1 件の実行に失敗しました。バッチ化されたステートメント $3 は、Quelmark Databaseエラー $4、$5 により失敗しました");
const Error1Factory& M_004 = Error1(0, "HY000",
    "An failure occurred while executing a batch request. The statement $1 was not executed.",
    "バッチリクエストの実行中に障害が発生しました。ステートメント $1 は実行されませんでした。");
// M_005 is for a file that should hold a JSON array but does not open with '['. M_018 is the
// reverse: a JSONL file whose first non-empty line does.
const Error1Factory& M_005 = Error1(0, "HY000",
    "File $1: did not find expected opening '['",
    "ファイル $1: 想定された開始文字 '[' が見つかりませんでした");
// $1 names what was being parsed, then come the record, the file and the detail. The Japanese
// begins with the file, so its placeholders run 3, 2, 1, 4.
const Error4Factory& M_006 = Error4(0, "HY000",
    "$1 parse error in record $2 of file $3: $4",
    "ファイル $3 のレコード $2 で $1 の解析エラーが発生しました: $4");
// The elements of the array have to be objects. Showing the first byte is enough to tell whether a
// string, a number or a nested array stands there instead.
const Error3Factory& M_007 = Error3(0, "HY000",
    "Array element is not a JSON object in file $1 record $2: first byte is $3",
    "ファイル $1 のレコード $2 の配列要素が JSON オブジェクトではありません: 先頭バイトは $3 です");
// The column schema is taken from the leaf values of the first record, so a first record without
// any, such as {}, leaves nothing to load.
const Error1Factory& M_008 = Error1(0, "HY000",
    "First record in file $1 yields no leaf columns; cannot derive column schema",
    "ファイル $1 の最初のレコードからリーフ列が得られないため、列スキーマを導出できません");
// The destination column is looked up among the flattened keys of the first record. M_012 is for a
// column missing from a particular record, so it has the record number as an extra argument.
const Error2Factory& M_011 = Error2(0, "HY000",
    "Destination column $1 is not present in any flattened key of the first record in file $2",
    "ターゲット列 $1 は、ファイル $2 の最初のレコードのフラット化されたキーのいずれにも存在しません");
const Error3Factory& M_012 = Error3(0, "HY000",
    "Destination column $1 is absent from record $2 in file $3",
    "ターゲット列 $1 がファイル $3 のレコード $2 に存在しません");
// A file without records is an error of its own, separate from M_008, where a first record exists
// but yields no columns.
const Error1Factory& M_013 = Error1(0, "HY000",
    "The file $1 contains no records",
    "ファイル $1 にレコードが含まれていません");
// Gives key, record and file in that order. M_015 is the case of a collision in the first record,
// so it has no record argument and the file moves to $2.
const Error3Factory& M_014 = Error3(0, "HY000",
    "Duplicate key $1 in record $2 of file $3",
    "ファイル $3 のレコード $2 でキー $1 が重複しています");
const Error2Factory& M_015 = Error2(0, "HY000",
    "Field name collision: key $1 appears more than once in first record of file $2",
    "フィールド名の衝突: キー $1 がファイル $2 の最初のレコードに複数回出現しています");
// The depth limit is an argument. It is applied to the first record, the one from which the
// columns are derived.
const Error2Factory& M_016 = Error2(0, "HY000",
    "Nesting depth exceeds $1 in first record of file $2",
    "ファイル $2 の最初のレコードで、ネストの深さが $1 を超えています");
const Error2Factory& M_017 = Error2(0, "HY000",
    "Cannot read file $1: $2",
    "ファイル $1 を読み取れません: $2");
const Error1Factory& M_018 = Error1(0, "HY000",
    "File $1: first non-empty line starts with '['; JSONL files must contain one JSON object per line, not a JSON array",
    "ファイル $1: 空でない最初の行が '[' で始まっています。JSONL ファイルには、JSON 配列ではなく、1 行に 1 つの JSON オブジェクトが含まれている必要があります");
// Warns against the natural reaction to a lost connection, which is to load again: the commit came
// first, so a repeat would insert the rows twice or be refused. M_020 says the same when the
// request failed for another reason.
const Error1Factory& M_019 = Error1(0, "HY000",
    "The Rushfill of $1 committed before the connection was lost: its rows are in the table; do not load them again",
    "$1 の Rushfill は接続が失われる前にコミットされました: その行はテーブルにあります。再度ロードしないでください");
const Error1Factory& M_020 = Error1(0, "HY000",
    "The Rushfill of $1 committed before the request failed: its rows are in the table; do not load them again",
    "$1 の Rushfill はリクエストが失敗する前にコミットされました: その行はテーブルにあります。再度ロードしないでください");
// The database rolled back the transaction, but the waiting load's own rollback failed, so its
// rows are not covered by the transaction's outcome. $2 is the number of rows its executions had
// reported.
const Error2Factory& M_021 = Error2(0, "HY000",
    "The Rushfill of $1 waited in a transaction that the Quelmark Database rolled back, and its rollback failed: the $2 row(s) its executions reported may be in the table, or the load may still hold it; look at the table before loading them again",
    "$1 の Rushfill は Quelmark Databaseがロールバックしたトランザクションで待機しており、そのロールバックは失敗しました: 実行で報告された $2 行がテーブルにあるか、ロードがテーブルを保持している可能性があります。再度ロードする前にテーブルを確認してください");
// A heading for messages that follow, as "(below)" shows: it confirms the commit and excepts the
// Rushfills that were discarded. Running everything again would repeat the committed work, so just
// the rows of those loads are to be repeated.
const ErrorDescriptor& M_022 = Error0(0, "HY000",
    "The request succeeded and committed its transaction: the transaction's work is in the database, except each Rushfill that failed and was discarded in it before the commit (below); load only those rows again",
    "リクエストは成功し、そのトランザクションをコミットしました: トランザクションの作業はデータベースにありますが、コミット前にその中で失敗して破棄された各 Rushfill (以下) は除きます。それらの行のみを再度ロードしてください");
// Used in place of M_022 when a listed Rushfill may have an unknown outcome. The advice then
// splits: reload the rows of a discarded load, but look at the table first where the outcome is
// unknown.
const ErrorDescriptor& M_023 = Error0(0, "HY000",
    "The request succeeded and committed its transaction: the transaction's work is in the database, except each Rushfill below: one that failed and was discarded is not in the table (load only its rows again), one whose outcome is unknown may be (look at its table before loading its rows again)",
    "リクエストは成功し、そのトランザクションをコミットしました: トランザクションの作業はデータベースにありますが、以下の各 Rushfill は除きます: 失敗して破棄されたものはテーブルにありません (その行のみを再度ロードしてください)。結果が不明なものはテーブルにある可能性があります (その行を再度ロードする前にテーブルを確認してください)");
// The request failed after its commit had taken effect, so an error here does not mean that the
// earlier work was undone. Running the request again is ruled out for that reason.
const ErrorDescriptor& M_024 = Error0(0, "HY000",
    "The request committed its transaction before it failed: the work the transaction held before the request is in the database; do not run it again",
    "リクエストは失敗する前にそのトランザクションをコミットしました: リクエスト以前にトランザクションが保持していた作業はデータベースにあります。再度実行しないでください");
// The opposite of M_024: the rollback took effect before the failure, so nothing is kept, and
// loads that were waiting in the transaction are lost with it.
const ErrorDescriptor& M_025 = Error0(0, "HY000",
    "The request rolled back its transaction before it failed: none of the transaction's work is in the database, the Rushfill loads that waited in it included",
    "リクエストは失敗する前にそのトランザクションをロールバックしました: そこで待機していた Rushfill を含め、トランザクションの作業はデータベースにありません");

}  // namespace quelmarksql

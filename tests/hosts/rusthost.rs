// A Rust host built with rustc alone: extern "C" declarations of the
// library's entry points, no crates. It runs requests through the Rust
// family (JSON bind values, rows and metadata) and uses the generic family
// for the connection, closing and freeing memory.
//   rusthost                (server from QM_SERVER_HOST/PORT/USER/PASSWORD)
//   rusthost token STEP...  (the steps of tokenhost.py: "C:<parameters>"
//                            connects, "Z:<request>" runs a request with the
//                            bind values "[]", "N:<request>" with "null";
//                            prints CONNECTED, ROW <row JSON> or ERR <text>)
use std::ffi::{CStr, CString};
use std::os::raw::{c_char, c_void};
use std::process::exit;
use std::ptr::null_mut;

#[link(name = "quelmarksql")]
extern "C" {
    fn hwCreateConnection(u_log: u64, version: *const c_char, params: *const c_char, err: *mut *mut c_char,
                          conn: *mut u64);
    fn hwCloseConnection(u_log: u64, conn: u64, err: *mut *mut c_char);
    fn hwCloseRows(u_log: u64, rows: u64, err: *mut *mut c_char);
    fn hwNextResult(u_log: u64, rows: u64, err: *mut *mut c_char, avail: *mut c_char);
    fn hwFreePointer(u_log: u64, p: *mut c_void);
    fn rusthwCreateRows(u_log: u64, conn: u64, text: *const c_char, bind: *const c_char, err: *mut *mut c_char,
                        rows: *mut u64);
    fn rusthwFetchRow(u_log: u64, rows: u64, err: *mut *mut c_char, row: *mut *mut c_char);
    fn rusthwResultMetaData(u_log: u64, rows: u64, err: *mut *mut c_char, count: *mut u64, kind: *mut u16,
                            name: *mut *mut c_char, meta: *mut *mut c_char);
}

// A text handed out by the library, copied and released with hwFreePointer.
fn take(p: *mut c_char) -> Option<String> {
    if p.is_null() {
        return None;
    }
    let s = unsafe { CStr::from_ptr(p) }.to_string_lossy().into_owned();
    unsafe { hwFreePointer(0, p as *mut c_void) };
    Some(s)
}

fn check(cond: bool, what: &str) {
    if !cond {
        println!("FAIL: {}", what);
        exit(1);
    }
}

fn run(conn: u64, sql: &str, bind: &str) -> (Option<String>, u64) {
    let sql = CString::new(sql).unwrap();
    let bind = CString::new(bind).unwrap();
    let mut err: *mut c_char = null_mut();
    let mut rows: u64 = 99;
    unsafe { rusthwCreateRows(0, conn, sql.as_ptr(), bind.as_ptr(), &mut err, &mut rows) };
    (take(err), rows)
}

fn close_rows(rows: u64) -> Option<String> {
    let mut err: *mut c_char = null_mut();
    unsafe { hwCloseRows(0, rows, &mut err) };
    take(err)
}

fn fetch_all(rows: u64) -> Vec<String> {
    let mut out = Vec::new();
    for _ in 0..1000 {
        let mut err: *mut c_char = null_mut();
        let mut row: *mut c_char = null_mut();
        unsafe { rusthwFetchRow(0, rows, &mut err, &mut row) };
        check(take(err).is_none(), "rusthwFetchRow without error");
        match take(row) {
            Some(r) => out.push(r),
            None => break,
        }
    }
    out
}

fn one_line(s: &str) -> String {
    s.replace('\n', " ").replace('\r', " ")
}

fn token_steps(steps: &[String]) {
    let mut conn: u64 = 0;
    for step in steps {
        let (kind, arg) = step.split_at(2.min(step.len()));
        match kind {
            "C:" => {
                let mut err: *mut c_char = null_mut();
                if conn != 0 {
                    unsafe { hwCloseConnection(0, conn, &mut err) };
                    if let Some(t) = take(err) {
                        println!("ERR {}", one_line(&t));
                    }
                    conn = 0;
                }
                let params = CString::new(arg).unwrap();
                let version = CString::new("").unwrap();
                let mut err: *mut c_char = null_mut();
                unsafe { hwCreateConnection(0, version.as_ptr(), params.as_ptr(), &mut err, &mut conn) };
                match take(err) {
                    Some(t) => println!("ERR {}", one_line(&t)),
                    None => println!("CONNECTED"),
                }
            }
            "Z:" | "N:" => {
                let (e, rows) = run(conn, arg, if kind == "Z:" { "[]" } else { "null" });
                if let Some(t) = e {
                    println!("ERR {}", one_line(&t));
                    continue;
                }
                let mut err: *mut c_char = null_mut();
                let mut row: *mut c_char = null_mut();
                unsafe { rusthwFetchRow(0, rows, &mut err, &mut row) };
                match (take(err), take(row)) {
                    (Some(t), _) => println!("ERR {}", one_line(&t)),
                    (None, Some(r)) => println!("ROW {}", r),
                    (None, None) => println!("ERR no row"),
                }
                if let Some(t) = close_rows(rows) {
                    println!("ERR {}", one_line(&t));
                }
            }
            _ => {
                eprintln!("unknown step {}", step);
                exit(2);
            }
        }
    }
    if conn != 0 {
        let mut err: *mut c_char = null_mut();
        unsafe { hwCloseConnection(0, conn, &mut err) };
        if let Some(t) = take(err) {
            println!("ERR {}", one_line(&t));
        }
    }
}

fn main() {
    let args: Vec<String> = std::env::args().collect();
    if args.len() > 1 && args[1] == "token" {
        token_steps(&args[2..]);
        return;
    }
    let env = |k: &str| std::env::var(k).unwrap_or_default();
    let params = format!(
        "{{\"host\":\"{}\",\"dbs_port\":\"{}\",\"user\":\"{}\",\"password\":\"{}\",\"sslmode\":\"DISABLE\",\"cop\":\"false\"}}",
        env("QM_SERVER_HOST"), env("QM_SERVER_PORT"), env("QM_SERVER_USER"), env("QM_SERVER_PASSWORD"));
    let params = CString::new(params).unwrap();
    let version = CString::new("").unwrap();
    let mut err: *mut c_char = null_mut();
    let mut conn: u64 = 0;
    unsafe { hwCreateConnection(0, version.as_ptr(), params.as_ptr(), &mut err, &mut conn) };
    let e = take(err);
    check(e.is_none() && conn > 0, &format!("connect: {:?}", e));

    let (e, rows) = run(conn, "CREATE TABLE rs_t (id INTEGER, name VARCHAR(10), big BIGINT, amount DECIMAL(6,2))", "[]");
    check(e.is_none(), &format!("CREATE TABLE: {:?}", e));
    close_rows(rows);
    let (e, rows) = run(conn, "INSERT INTO rs_t VALUES (1, 'one', 9007199254740993, 1.50)", "null");
    check(e.is_none(), &format!("INSERT: {:?}", e));
    close_rows(rows);
    let (e, rows) = run(conn, "INSERT INTO rs_t VALUES (?, ?, -5, 2.25)", "[[2, \"two\"]]");
    check(e.is_none(), &format!("INSERT with bind values: {:?}", e));
    close_rows(rows);

    // A number binds as a 64-bit floating-point one: an integer that it
    // cannot hold is refused and nothing runs; integers it holds pass.
    for bad in ["[[9007199254740993]]", "[[-9007199254740993]]", "[[18446744073709551615]]"] {
        let (e, rows) = run(conn, "INSERT INTO rs_t VALUES (?, 'big', 0, 0)", bad);
        check(e.as_deref().map_or(false, |t| t.contains("is not exact as a 64-bit floating-point number")) && rows == 0,
              &format!("inexact integer {} refused: {:?}", bad, e));
    }
    let (e, rows) = run(conn, "SELECT ?, ?", "[[9007199254740992, -9223372036854775808]]");
    check(e.is_none(), &format!("integers a 64-bit floating-point number holds: {:?}", e));
    close_rows(rows);

    let (e, rows) = run(conn, "SELECT id, name, big, amount FROM rs_t WHERE id >= ? ORDER BY id", "[[1]]");
    check(e.is_none() && rows > 0, &format!("SELECT: {:?}", e));
    let mut count: u64 = 0;
    let mut kind: u16 = 0;
    let mut name: *mut c_char = null_mut();
    let mut meta: *mut c_char = null_mut();
    unsafe { rusthwResultMetaData(0, rows, &mut err, &mut count, &mut kind, &mut name, &mut meta) };
    check(take(err).is_none(), "rusthwResultMetaData");
    let activity = take(name).unwrap_or_default();
    let meta = take(meta).unwrap_or_default();
    println!("activity {} ({}), metadata {}", activity, kind, meta);
    check(meta.starts_with("{\"ColumnName\":[") && meta.contains("\"TypeName\":[\"INTEGER\",\"VARCHAR\",\"BIGINT\",\"DECIMAL\"]"),
          "column metadata JSON");
    // Without a place for the row the fetch is refused and reads nothing.
    unsafe { rusthwFetchRow(0, rows, &mut err, null_mut()) };
    check(take(err).as_deref() == Some("column values pointer is a null pointer"), "a fetch without a row pointer");
    let got = fetch_all(rows);
    println!("rows {:?}", got);
    check(got == vec!["[1,\"one\",\"9007199254740993\",\"1.50\"]".to_string(),
                      "[2,\"two\",\"-5\",\"2.25\"]".to_string()], "rows as JSON");
    check(fetch_all(rows).is_empty(), "after the last row a null text");
    let mut avail: c_char = 0;
    unsafe { hwNextResult(0, rows, &mut err, &mut avail) };
    check(take(err).is_none() && avail as u8 == b'N', "no next result");
    check(close_rows(rows).is_none(), "close rows");
    check(close_rows(rows).map_or(false, |t| t.contains("[Error 297]")), "second close answers 297");

    let (e, rows) = run(conn, "SELECT 1", "[[1,");
    check(e.is_some() && rows == 0, "bind text that is not JSON is refused");
    // A number with a fraction, or a text that is no number, for an integer
    // column is refused as the database refuses it, and nothing is stored; a
    // request text with nothing to run is refused.
    for (bind, code) in [("[[1.5]]", "[Error 2620]"), ("[[\"abc\"]]", "[Error 2620]"), ("[[1e10]]", "[Error 2616]")] {
        let (e, rows) = run(conn, "INSERT INTO rs_t (id) VALUES (?)", bind);
        check(e.as_deref().map_or(false, |t| t.contains(code)) && rows == 0, &format!("{} refused: {:?}", bind, e));
    }
    let (e, rows) = run(conn, "SELECT COUNT(*) FROM rs_t", "[]");
    check(e.is_none() && fetch_all(rows) == vec!["[2]".to_string()], "nothing of them stored");
    close_rows(rows);
    for text in ["", "   "] {
        let (e, rows) = run(conn, text, "[]");
        check(e.as_deref() == Some("request text is empty") && rows == 0, &format!("empty text {:?}: {:?}", text, e));
    }
    let (e, _) = run(conn, "DROP TABLE rs_t", "[]");
    check(e.is_none(), "DROP TABLE");
    unsafe { hwCloseConnection(0, conn, &mut err) };
    check(take(err).is_none(), "close");
    println!("rusthost: all checks passed");
}

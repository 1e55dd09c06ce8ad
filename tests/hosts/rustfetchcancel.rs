// By hand (exchange_cancel_sweep.sh, case rust): a fetch through the Rust
// family whose Continue answer the server holds (step fault hold on
// "CONTINUE", armed from a second connection), and a request whose answer
// the server drips (a byte at a time), a SELECT of a table of 30 columns
// whose description is longer than the server's slice of an answer (the
// Continue that brings the rest of it held), and a bulk export (sessions=2,
// blocks of 4 rows) whose first block's answer is held, each ended by
// hwCancelRequest from
// another thread 0.5-0.9 s into the call. Each trial runs with auto-commit
// off after a row of its own went into mk. Judged: the call ends within 2 s
// of the cancel; the held fetch, description and export answer 530, then the next request works and
// the commit puts the row in (a second connection sees it); the dripped
// request (request_timeout=1: its answer's rest cannot come within the
// Abort's bound) says that the connection is lost (08S01) and that the open
// transaction ended, and the row is not in. One line a trial; the last line
// "N passed, N failed". Built with rustc alone, as rusthost.rs is.
//   rustfetchcancel <trials>   (server from QM_SERVER_HOST/PORT/USER/PASSWORD)
use std::ffi::{CStr, CString};
use std::os::raw::{c_char, c_void};
use std::process::exit;
use std::ptr::null_mut;
use std::time::{Duration, Instant};

#[link(name = "quelmarksql")]
extern "C" {
    fn hwCreateConnection(u_log: u64, version: *const c_char, params: *const c_char, err: *mut *mut c_char,
                          conn: *mut u64);
    fn hwCloseConnection(u_log: u64, conn: u64, err: *mut *mut c_char);
    fn hwCancelRequest(u_log: u64, conn: u64, err: *mut *mut c_char);
    fn hwCloseRows(u_log: u64, rows: u64, err: *mut *mut c_char);
    fn hwFreePointer(u_log: u64, p: *mut c_void);
    fn rusthwCreateRows(u_log: u64, conn: u64, text: *const c_char, bind: *const c_char, err: *mut *mut c_char,
                        rows: *mut u64);
    fn rusthwFetchRow(u_log: u64, rows: u64, err: *mut *mut c_char, row: *mut *mut c_char);
}

fn take(p: *mut c_char) -> Option<String> {
    if p.is_null() {
        return None;
    }
    let s = unsafe { CStr::from_ptr(p) }.to_string_lossy().into_owned();
    unsafe { hwFreePointer(0, p as *mut c_void) };
    Some(s)
}

fn connect(extra: &str) -> u64 {
    let params = format!(
        "{{\"host\":\"{}\",\"dbs_port\":\"{}\",\"user\":\"{}\",\"password\":\"{}\",\"sslmode\":\"DISABLE\",\"cop\":\"false\"{}}}",
        std::env::var("QM_SERVER_HOST").unwrap_or_default(),
        std::env::var("QM_SERVER_PORT").unwrap_or_default(),
        std::env::var("QM_SERVER_USER").unwrap_or_default(),
        std::env::var("QM_SERVER_PASSWORD").unwrap_or_default(),
        extra
    );
    let params = CString::new(params).unwrap();
    let version = CString::new("").unwrap();
    let mut err: *mut c_char = null_mut();
    let mut conn: u64 = 0;
    unsafe { hwCreateConnection(0, version.as_ptr(), params.as_ptr(), &mut err, &mut conn) };
    if let Some(e) = take(err) {
        println!("FAIL: connect: {}", e.chars().take(300).collect::<String>());
        exit(1);
    }
    conn
}

fn close_conn(conn: u64) {
    let mut err: *mut c_char = null_mut();
    unsafe { hwCloseConnection(0, conn, &mut err) };
    take(err);
}

fn close_rows(rows: u64) {
    if rows == 0 {
        return;
    }
    let mut err: *mut c_char = null_mut();
    unsafe { hwCloseRows(0, rows, &mut err) };
    take(err);
}

fn run(conn: u64, sql: &str) -> (Option<String>, u64) {
    let sql = CString::new(sql).unwrap();
    let bind = CString::new("[]").unwrap();
    let mut err: *mut c_char = null_mut();
    let mut rows: u64 = 0;
    unsafe { rusthwCreateRows(0, conn, sql.as_ptr(), bind.as_ptr(), &mut err, &mut rows) };
    (take(err), rows)
}

fn run_ok(conn: u64, sql: &str) {
    let (e, rows) = run(conn, sql);
    if let Some(e) = e {
        println!("FAIL: {}: {}", sql, e.chars().take(300).collect::<String>());
        exit(1);
    }
    close_rows(rows);
}

// The first error of the fetches, None at the end of the rows.
fn fetch_all(rows: u64) -> Option<String> {
    loop {
        let mut err: *mut c_char = null_mut();
        let mut row: *mut c_char = null_mut();
        unsafe { rusthwFetchRow(0, rows, &mut err, &mut row) };
        if let Some(e) = take(err) {
            return Some(e);
        }
        if take(row).is_none() {
            return None;
        }
    }
}

// The number in the first row's JSON (a COUNT(*)), None on failure.
fn count(conn: u64, sql: &str) -> Option<i64> {
    let (e, rows) = run(conn, sql);
    if e.is_some() {
        return None;
    }
    let mut err: *mut c_char = null_mut();
    let mut row: *mut c_char = null_mut();
    unsafe { rusthwFetchRow(0, rows, &mut err, &mut row) };
    let (e, r) = (take(err), take(row));
    close_rows(rows);
    if e.is_some() {
        return None;
    }
    let digits: String = r?.chars().filter(|c| c.is_ascii_digit()).collect();
    digits.parse().ok()
}

fn main() {
    let trials: u32 = std::env::args().nth(1).and_then(|s| s.parse().ok()).unwrap_or(3);
    let judge = connect("");
    run_ok(judge, "CREATE TABLE mk (a INTEGER)");
    run_ok(judge, "CREATE TABLE rc (a INTEGER)");
    run_ok(judge, "CREATE TABLE big (a INTEGER, b VARCHAR(200))");
    for k in 1..=40 {
        run_ok(judge, &format!("INSERT INTO big VALUES ({}, '{}')", k, "x".repeat(150)));
    }
    let cols: Vec<String> = (0..30).map(|i| format!("a_rather_long_column_name_{:02} INTEGER", i)).collect();
    run_ok(judge, &format!("CREATE TABLE wide ({})", cols.join(", ")));
    run_ok(judge, "INSERT INTO wide (a_rather_long_column_name_00) VALUES (1)");
    let (mut passed, mut failed, mut n) = (0, 0, 0);
    for exchange in ["fetch", "drip", "wide", "export"] {
        for t in 0..=trials {
            n += 1;
            let mut faults: Vec<String> = Vec::new();
            // A dripping answer's rest cannot come within the Abort's bound
            // of a second: the session is given up.
            let conn = connect(match exchange {
                "export" => ",\"sessions\":\"2\"",
                "drip" => ",\"request_timeout\":\"1\"",
                _ => "",
            });
            run_ok(conn, "{fn quelmark_nativesql}{fn quelmark_autocommit_off}");
            run_ok(conn, &format!("INSERT INTO mk VALUES ({})", n));
            let at = Duration::from_millis(500 + (n as u64 * 137) % 400);
            let t0 = Instant::now();
            let canceller = std::thread::spawn(move || {
                std::thread::sleep(at);
                let fired = Instant::now();
                let mut err: *mut c_char = null_mut();
                unsafe { hwCancelRequest(0, conn, &mut err) };
                take(err);
                fired
            });
            let (err, rows) = if exchange == "fetch" {
                run_ok(judge, "QM_STEP_FAULT hold 1 CONTINUE");
                let (e, rows) = run(conn, "SELECT a, b FROM big ORDER BY a");
                (if e.is_none() { fetch_all(rows) } else { e }, rows)
            } else if exchange == "wide" {
                run_ok(judge, "QM_STEP_FAULT hold 1 CONTINUE");
                let (e, rows) = run(conn, "SELECT * FROM wide");
                (if e.is_none() { fetch_all(rows) } else { e }, rows)
            } else if exchange == "export" {
                run_ok(judge, "QM_STEP_FAULT hold 1 RUSHDRAIN BLOCK");
                let (e, rows) =
                    run(conn, "{fn quelmark_require_rushdrain}SELECT a, b FROM big ORDER BY a /* RUSHDRAIN_BLOCK_ROWS=4 */");
                (if e.is_none() { fetch_all(rows) } else { e }, rows)
            } else {
                run_ok(judge, "QM_STEP_FAULT drip 1 INSERT INTO rc");
                run(conn, &format!("INSERT INTO rc VALUES ({})", n))
            };
            let t_end = Instant::now();
            close_rows(rows);
            let fired = canceller.join().unwrap();
            run_ok(judge, "QM_STEP_FAULT OFF");
            let late = t_end.saturating_duration_since(fired).as_secs_f64();
            if late > 2.0 {
                faults.push(format!("ended {:.3} s after its cancel", late));
            }
            let e = err.clone().unwrap_or_default();
            if err.is_none() {
                faults.push("no error".into());
            }
            let live = count(conn, "SELECT COUNT(*) FROM big") == Some(40);
            let mut committed = false;
            if live {
                if !e.contains("[Error 530]") {
                    faults.push("the fetch does not name its cancel".into());
                }
                let (ec, rows) = run(conn, "{fn quelmark_commit}");
                close_rows(rows);
                if ec.is_some() {
                    faults.push("the commit failed".into());
                } else {
                    committed = true;
                }
            } else if !(e.contains("08S01") && e.contains("transaction")) {
                faults.push(
                    "the next request failed, and the ended call did not say the connection and its transaction are lost"
                        .into(),
                );
            }
            close_conn(conn);
            if !committed {
                std::thread::sleep(Duration::from_millis(1500));
            }
            let inn = count(judge, &format!("SELECT COUNT(*) FROM mk WHERE a = {}", n));
            if inn != Some(if committed { 1 } else { 0 }) {
                faults.push(format!("the row is {}in", if committed { "not " } else { "" }));
            }
            let codes: Vec<&str> = e.match_indices("[Error ").map(|(i, _)| &e[i..e[i..].find(']').map_or(i, |j| i + j + 1)]).collect();
            let took = t_end.duration_since(t0).as_secs_f64();
            if t == 0 {
                println!("{}:cancel #{} (warm-up): {:.3} s, {}", exchange, n, took, codes.join(" "));
                continue;
            }
            if faults.is_empty() {
                passed += 1;
            } else {
                failed += 1;
            }
            println!("{}:cancel #{}: {:.3} s, {}{}", exchange, n, took, codes.join(" "),
                     if faults.is_empty() { String::new() } else { format!(" FAULT: {}", faults.join("; ")) });
        }
    }
    close_conn(judge);
    println!("{} passed, {} failed", passed, failed);
    exit(if failed == 0 { 0 } else { 1 });
}

// By hand, for tests/hosts/exit_sweep.sh: a Rust host that calls
// std::process::exit(0) while other threads are inside the library.
//   exithost_rs KIND MS     (KIND qm2: QM2 over TCP; tls: over TLS)
// Three threads go round: a connect (the generic family) to the simulated
// server of with_server.sh, a request through the Rust family whose rows are
// read, the close. MS milliseconds after the start the main thread exits,
// whatever they are doing. Built with rustc alone against the library.
use std::ffi::CString;
use std::os::raw::{c_char, c_void};
use std::ptr::null_mut;

#[link(name = "quelmarksql")]
extern "C" {
    fn hwCreateConnection(u_log: u64, version: *const c_char, params: *const c_char, err: *mut *mut c_char,
                          conn: *mut u64);
    fn hwCloseConnection(u_log: u64, conn: u64, err: *mut *mut c_char);
    fn hwCloseRows(u_log: u64, rows: u64, err: *mut *mut c_char);
    fn hwFreePointer(u_log: u64, p: *mut c_void);
    fn rusthwCreateRows(u_log: u64, conn: u64, text: *const c_char, bind: *const c_char, err: *mut *mut c_char,
                        rows: *mut u64);
    fn rusthwFetchRow(u_log: u64, rows: u64, err: *mut *mut c_char, row: *mut *mut c_char);
}

// Frees what the library handed out; true when there was something.
fn drop_text(p: *mut c_char) -> bool {
    if p.is_null() {
        return false;
    }
    unsafe { hwFreePointer(0, p as *mut c_void) };
    true
}

fn rounds(params: CString) {
    let version = CString::new("").unwrap();
    let text = CString::new("SELECT 1").unwrap();
    let binds = CString::new("[]").unwrap();
    loop {
        let mut err: *mut c_char = null_mut();
        let mut conn: u64 = 0;
        unsafe { hwCreateConnection(0, version.as_ptr(), params.as_ptr(), &mut err, &mut conn) };
        if drop_text(err) {
            continue;
        }
        let mut rows: u64 = 0;
        unsafe { rusthwCreateRows(0, conn, text.as_ptr(), binds.as_ptr(), &mut err, &mut rows) };
        if !drop_text(err) {
            loop {
                let mut row: *mut c_char = null_mut();
                unsafe { rusthwFetchRow(0, rows, &mut err, &mut row) };
                if drop_text(err) || !drop_text(row) {
                    break;
                }
            }
            err = null_mut();
            unsafe { hwCloseRows(0, rows, &mut err) };
            drop_text(err);
        }
        err = null_mut();
        unsafe { hwCloseConnection(0, conn, &mut err) };
        drop_text(err);
    }
}

fn main() {
    let args: Vec<String> = std::env::args().collect();
    let ms: u64 = args[2].parse().expect("MS");
    let env = |k: &str| std::env::var(k).expect(k);
    let params = if args[1] == "tls" {
        format!(
            "{{\"host\":\"{}\",\"https_port\":\"{}\",\"sslmode\":\"REQUIRE\",\"sslca\":\"{}\",\"user\":\"{}\",\
             \"password\":\"{}\",\"cop\":\"false\"}}",
            env("QM_SERVER_HOST"), env("QM_SERVER_TLS_PORT"), env("QM_SERVER_CA"), env("QM_SERVER_USER"),
            env("QM_SERVER_PASSWORD"))
    } else {
        format!(
            "{{\"host\":\"{}\",\"dbs_port\":\"{}\",\"sslmode\":\"DISABLE\",\"user\":\"{}\",\"password\":\"{}\",\
             \"cop\":\"false\"}}",
            env("QM_SERVER_HOST"), env("QM_SERVER_PORT"), env("QM_SERVER_USER"), env("QM_SERVER_PASSWORD"))
    };
    for _ in 0..3 {
        let p = CString::new(params.clone()).unwrap();
        std::thread::spawn(move || rounds(p));
    }
    std::thread::sleep(std::time::Duration::from_millis(ms));
    std::process::exit(0);
}

# An R host of the "rhw" family that runs the steps of tokenhost.py (which
# starts the peers and checks what this prints), calling the library
# through .C as rhost.R does:
#   Rscript tokenhost.R <path of libquelmarksql.so> STEP...
# "C:<parameters JSON>" connects (closing the connection before) and prints
# CONNECTED or ERR <text>; "Z:<request>" and "N:<request>" run a request
# without bind values (this family has one form, the block "Z"), "B:<request>"
# with one integer bind value; each prints OK <hex of the first row's first
# value> or ERR <text>. "P:" pings and prints PING <status>.
args <- commandArgs(trailingOnly = TRUE)
dll <- dyn.load(args[1])
steps <- args[-1]

logBits <- raw(8)
le8 <- function(n) { r <- raw(8); for (i in 1:8) { r[i] <- as.raw(n %% 256); n <- n %/% 256 }; r }
num8 <- function(r) sum(as.numeric(r) * 256^(0:7))
isZero8 <- function(r) all(r == as.raw(0))
oneLine <- function(s) gsub("[\r\n]", " ", s)
takeText <- function(n, addr) {
  if (n == 0 && isZero8(addr)) return(NULL)
  .C("rhwFreeCharPointer", logBits, as.integer(n), addr, strrep(" ", n - 1))[[4]]
}
takeBlock <- function(n, addr) .C("rhwFreeRawPointer", logBits, as.integer(n), addr, raw(n))[[4]]

conn <- NULL
closeConn <- function() {
  if (is.null(conn)) return(invisible())
  r <- .C("rhwCloseConnection", logBits, conn, integer(1), raw(8))
  err <- takeText(r[[3]], r[[4]])
  if (!is.null(err)) cat("ERR", oneLine(err), "\n")
  conn <<- NULL
}

# The first value of the first row, when it is text (tag S or M, an 8-byte
# little-endian length, the bytes).
request <- function(sql, block) {
  r <- .C("rhwCreateRows", logBits, conn, sql, le8(length(block)), block, integer(1), raw(8), raw(8))
  err <- takeText(r[[6]], r[[7]])
  if (!is.null(err)) return(paste("ERR", oneLine(err)))
  rows <- r[[8]]
  f <- .C("rhwFetchRows", logBits, rows, integer(1), raw(8), raw(8), le8(1), raw(8), raw(8))
  err <- takeText(f[[3]], f[[4]])
  n <- num8(f[[7]])
  out <- if (!is.null(err)) {
    paste("ERR", oneLine(err))
  } else if (n < 9) {
    "ERR no row"
  } else {
    b <- takeBlock(n, f[[8]])
    tag <- rawToChar(b[1])
    if (!(tag %in% c("S", "M"))) {
      paste("ERR a value of type", tag)
    } else {
      len <- num8(b[2:9])
      paste0("OK ", if (len > 0) paste(format(b[10:(9 + len)]), collapse = "") else "")
    }
  }
  cr <- .C("rhwCloseRows", logBits, rows, integer(1), raw(8))
  err <- takeText(cr[[3]], cr[[4]])
  if (!is.null(err)) return(paste("ERR closing the rows:", oneLine(err)))
  out
}

oneInteger <- c(charToRaw("I"), writeBin(42L, raw(), size = 4, endian = "little"), charToRaw("Z"), charToRaw("Z"))

for (s in steps) {
  kind <- substr(s, 1, 1)
  arg <- substring(s, 3)
  line <- switch(kind,
    C = {
      closeConn()
      r <- .C("rhwCreateConnection", logBits, "", arg, integer(1), raw(8), raw(8))
      err <- takeText(r[[4]], r[[5]])
      if (is.null(err)) { conn <- r[[6]]; "CONNECTED" } else paste("ERR", oneLine(err))
    },
    Z = , N = request(arg, charToRaw("Z")),
    B = request(arg, oneInteger),
    P = paste("PING", .C("rhwPingConnection", logBits, conn, integer(1))[[3]]),
    { cat("unknown step", s, "\n", file = stderr()); quit(status = 2) })
  cat(line, "\n", sep = "")
}
closeConn()

#!/usr/bin/python3
"""Drives `peisim boot --gdb` on the default board: Debian's gdb in batch mode through a source
level session, and a raw client through the protocol's edges and bad input. Every debugged boot's
report must equal the plain emulated boot's.

usage: gdb_stub_check.py PEISIM MODULE_ELF SOURCE_DIR
"""
import json
import os
import re
import select
import socket
import subprocess
import sys
import tempfile
import time
import unittest

PEISIM = ELF = SOURCE = None
TIMEOUT = 60  # seconds for any one boot or gdb run: a hang fails the test, never the suite
_plain = None


def plain_report():
    global _plain
    if _plain is None:
        out = subprocess.run([PEISIM, "boot", "--engine", "emulated", "--json"], check=True,
                             capture_output=True, timeout=TIMEOUT).stdout
        _plain = json.loads(out)
    return _plain


def source_line(path, text):
    """The number of the line of SOURCE/path that holds text."""
    with open(os.path.join(SOURCE, path)) as f:
        for number, line in enumerate(f, 1):
            if text in line:
                return number
    raise AssertionError(f"{text!r} not in {path}")


class DebuggedBoot:
    """peisim boot --engine ENGINE --gdb 127.0.0.1:0 --json; port is the one it listens on."""

    def __init__(self, engine="emulated"):
        self.proc = subprocess.Popen(
            [PEISIM, "boot", "--engine", engine, "--gdb", "127.0.0.1:0", "--json"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.stderr = b""
        deadline = time.monotonic() + TIMEOUT
        listening = re.compile(rb"target remote [0-9.]+:(\d+)'")
        while not listening.search(self.stderr):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stderr], [], [], left)[0]:
                self.proc.kill()
                raise AssertionError("peisim never said where it listens")
            chunk = os.read(self.proc.stderr.fileno(), 4096)
            if not chunk:
                raise AssertionError("peisim ended: " + self.stderr.decode())
            self.stderr += chunk
        self.port = int(listening.search(self.stderr).group(1))

    def report(self):
        out, err = self.proc.communicate(timeout=TIMEOUT)
        if self.proc.returncode != 0:
            raise AssertionError(f"peisim exited {self.proc.returncode}: {err.decode()}")
        return json.loads(out)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class Client:
    """A bare remote-protocol client: one packet out, its ack and reply in."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = b""

    @staticmethod
    def frame(payload):
        return b"$%s#%02x" % (payload, sum(payload) % 256)

    def read(self, n=1):
        while len(self.buffer) < n:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise EOFError("the stub hung up")
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def reply(self):
        while self.read() != b"$":
            pass
        payload = b""
        while (c := self.read()) != b"#":
            payload += c
        checksum = self.read(2)
        assert int(checksum, 16) == sum(payload) % 256, "bad checksum from the stub"
        self.sock.sendall(b"+")
        return payload

    def ask(self, payload):
        self.sock.sendall(self.frame(payload))
        assert self.read() == b"+", "packet not acknowledged"
        return self.reply()

    def close(self):
        self.sock.close()


class GdbSession(unittest.TestCase):
    """gdb reads the image's symbols, lines and types through the stub with no offset given."""

    def test_source_level_session(self):
        store = source_line("module/policy/cpu/CpuSetupUpdate.cpp",
                            "config->EcAccessFunction =")
        allocate = source_line("module/core/Services.cpp", "->AllocatePool(services")
        commands = [
            "set pagination off", "set confirm off",
            "target remote 127.0.0.1:{port}",
            "break UpdateCpuPolicyFromSetup", "continue",
            "print policy", "print/x policy->PolicyFeatureFlags",
            "print policy->CpuConfigPtr->CpuOptionA",
            "break UpdateCpuConfig", "continue",
            "watch -l config->EcAccessFunction", "continue", "print/x $pc",
            "reverse-stepi", "print/x $pc", "delete",
            f"tbreak Services.cpp:{allocate}", "continue",
            "next", "print/x $pc", "bt 1", "print buffer",
            "break UpdateCpuPolicyFromSetup", "reverse-continue", "delete",
            "continue",
        ]
        boot = DebuggedBoot()
        try:
            with tempfile.NamedTemporaryFile("w", suffix=".gdb") as script:
                script.write("\n".join(commands).format(port=boot.port) + "\n")
                script.flush()
                gdb = subprocess.run(["gdb", "-nx", "-q", "-batch", "-x", script.name, ELF],
                                     capture_output=True, text=True, timeout=TIMEOUT)
            report = boot.report()
        finally:
            boot.kill()
        out = gdb.stdout + gdb.stderr
        # The breakpoint by name, in the module's source, with the argument from the guest.
        self.assertRegex(out, r"Breakpoint 1, UpdateCpuPolicyFromSetup \(policy=0x[0-9a-f]+\) at "
                              r"\S*module/policy/cpu/CpuSetupUpdate\.cpp:\d+")
        self.assertRegex(out, r"\$1 = \(CpuPolicyPpi \*\) 0x[0-9a-f]+")
        # The board's CpuPolicyPpi peer is published with these feature flags.
        self.assertIn("$2 = 0x2a", out)
        self.assertRegex(out, r"\$3 = \d+ ")
        # The watchpoint stops at the store, on its source line, with old and new values.
        self.assertRegex(out, r"Hardware watchpoint 3: -location config->EcAccessFunction\s+"
                              r"Old value = 0\s+New value = \d+")
        self.assertRegex(out, rf"CpuSetupUpdate\.cpp:{store}\n{store}\s+config->EcAccessFunction")
        # A step back from the watchpoint's stop: the instruction before, the store's own line.
        after = int(re.search(r"\$4 = 0x([0-9a-f]+)", out).group(1), 16)
        before = int(re.search(rf"\n0x0*([0-9a-f]+)\s+{store}\s+config->EcAccessFunction.*\n"
                               r"\$5 = 0x", out).group(1), 16)
        self.assertLess(before, after)
        self.assertEqual(int(re.search(r"\$5 = 0x([0-9a-f]+)", out).group(1), 16), before)
        # `next` over the AllocatePool service call: still in the function that called it, in the
        # image, the pool the service allocated in hand.
        self.assertRegex(out, r"#0  AllocateZeroPool \(size=\d+\) at ")
        self.assertRegex(out, r"\$7 = \(void \*\) 0x[1-9a-f][0-9a-f]*\n")
        # Continued back to the breakpoint hit before, set after it was passed.
        self.assertRegex(out, r"\$7 = .*\n(.*\n)?\nBreakpoint \d+, UpdateCpuPolicyFromSetup \(policy=")
        load = int(plain_report()["engine"]["image"]["load_address"], 16)
        pc = int(re.search(r"\$6 = 0x([0-9a-f]+)", out).group(1), 16)
        self.assertTrue(load <= pc < load + 0x100000, hex(pc))
        self.assertIn("exited normally", out)
        self.assertEqual(report, plain_report())


class Protocol(unittest.TestCase):
    """The stub's answers to a bare client, good and bad input alike."""

    def setUp(self):
        self.boot = DebuggedBoot()
        self.client = Client(self.boot.port)

    def tearDown(self):
        self.client.close()
        self.boot.kill()

    def finish(self):
        """Continues to the end: the stub says the program exited, the report is unchanged."""
        self.assertEqual(self.client.ask(b"c"), b"W00")
        self.client.close()  # as gdb hangs up after the exit
        self.assertEqual(self.boot.report(), plain_report())

    def test_queries(self):
        supported = self.client.ask(b"qSupported:multiprocess+;swbreak+;hwbreak+").split(b";")
        self.assertIn(b"qXfer:features:read+", supported)
        self.assertIn(b"swbreak+", supported)
        size = int([s for s in supported if s.startswith(b"PacketSize=")][0][11:], 16)
        xml, offset = b"", 0
        while True:
            part = self.client.ask(b"qXfer:features:read:target.xml:%x,80" % offset)
            xml += part[1:]
            offset += len(part) - 1
            if part[:1] == b"l":
                break
            self.assertEqual(part[:1], b"m")
        names = re.findall(rb'<reg name="(\w+)"', xml)
        self.assertEqual(names[:16], b"eax ecx edx ebx esp ebp esi edi eip eflags cs ss ds es fs gs"
                         .split())
        self.assertTrue(self.client.ask(b"?").startswith(b"T05"))
        registers = self.client.ask(b"g")
        self.assertLessEqual(len(registers), size)
        load = plain_report()["engine"]["image"]["load_address"][2:].lower()
        entry = int(plain_report()["engine"]["image"]["entry_point"], 16)
        # Stopped before the first instruction: EIP (the ninth register) is the entry point.
        self.assertEqual(int.from_bytes(bytes.fromhex(registers[64:72].decode()), "little"), entry)
        self.assertEqual(self.client.ask(b"p8"), registers[64:72])
        self.assertEqual(self.client.ask(b"qOffsets"),
                         b"Text=%s;Data=%s;Bss=%s" % ((load.encode(),) * 3))
        self.assertEqual(self.client.ask(b"qAttached"), b"1")
        self.assertEqual(self.client.ask(b"qfThreadInfo"), b"m01")
        self.assertEqual(self.client.ask(b"vMustReplyEmpty"), b"")
        self.assertEqual(self.client.ask(b"qNoSuchThing"), b"")
        # The entry point's first bytes, as the image holds them: no breakpoint byte written.
        self.assertEqual(self.client.ask(b"Z0,%x,1" % entry), b"OK")
        self.assertNotIn(b"cc", self.client.ask(b"m%x,1" % entry))
        self.finish()

    def test_bad_input_is_refused_and_the_session_goes_on(self):
        cases = [
            (b"m0,4", b"E14"),          # device memory, never read by the stub
            (b"m60000000,4", b"E14"),   # the host program
            (b"mffffffff,10", b"E14"),
            (b"M10,1:00", b"E14"),
            (b"p40", b"E14"),           # no such register
            (b"Pff=00000000", b"E14"),
            (b"m", b"E01"), (b"mzz,4", b"E01"), (b"m1,", b"E01"), (b"m1,100000", b"E01"),
            (b"M53000000,2:zz", b"E01"), (b"M53000000,4:00", b"E01"),
            (b"X53000000,2:}", b"E01"),
            (b"Z9,0,1", b"E01"), (b"Z2,53000000,0", b"E01"), (b"P8", b"E01"),
            (b"vCont;x", b"E01"), (b"G00", b"E01"),
        ]
        for packet, reply in cases:
            with self.subTest(packet=packet):
                self.assertEqual(self.client.ask(packet), reply)
        # A bad checksum and a cut-off packet are asked again; noise is ignored.
        self.client.sock.sendall(b"$g#00")
        self.assertEqual(self.client.read(), b"-")
        self.client.sock.sendall(b"noise$?#3f")
        self.assertEqual(self.client.read(), b"+")
        self.assertTrue(self.client.reply().startswith(b"T05"))
        self.finish()

    def test_second_client_is_refused(self):
        with self.assertRaises(OSError):
            second = Client(self.boot.port)
            second.ask(b"?")
        self.assertTrue(self.client.ask(b"?").startswith(b"T05"))
        self.finish()

    def test_interrupt_stops_the_guest_and_time_stands_still(self):
        self.client.sock.sendall(Client.frame(b"c") + b"\x03")
        self.assertEqual(self.client.read(), b"+")
        self.assertTrue(self.client.reply().startswith(b"T02"))
        self.assertNotEqual(self.client.ask(b"s"), b"W00")  # one instruction, still running
        time.sleep(0.5)  # host time passes while the guest is stopped; virtual time does not
        self.finish()

    def eip(self):
        return int.from_bytes(bytes.fromhex(self.client.ask(b"p8").decode()), "little")

    def test_going_back_boots_again_to_the_instruction(self):
        self.assertIn(b"ReverseStep+", self.client.ask(b"qSupported").split(b";"))
        entry = self.eip()
        path = [entry]
        for _ in range(3):
            self.assertEqual(self.client.ask(b"s"), b"T05thread:01;")
            path.append(self.eip())
        self.assertEqual(self.client.ask(b"bs"), b"T05thread:01;")
        self.assertEqual(self.eip(), path[2])
        self.assertEqual(self.client.ask(b"bs"), b"T05thread:01;")
        self.assertEqual(self.eip(), path[1])
        self.assertEqual(self.client.ask(b"Z0,%x,1" % entry), b"OK")
        self.assertEqual(self.client.ask(b"bc"), b"T05thread:01;swbreak:;")
        self.assertEqual(self.eip(), entry)
        self.assertEqual(self.client.ask(b"bc"), b"T05thread:01;replaylog:begin;")
        self.assertEqual(self.client.ask(b"bs"), b"T05thread:01;replaylog:begin;")
        self.assertEqual(self.client.ask(b"s"), b"T05thread:01;")
        self.assertEqual(self.eip(), path[1])
        self.assertEqual(self.client.ask(b"z0,%x,1" % entry), b"OK")
        self.finish()

    def test_disconnect_midway_runs_the_boot_to_its_end(self):
        entry = int(plain_report()["engine"]["image"]["entry_point"], 16)
        self.assertEqual(self.client.ask(b"Z0,%x,1" % (entry + 1)), b"OK")
        self.client.sock.sendall(b"$m5300")  # gone in the middle of a packet
        self.client.close()
        self.assertEqual(self.boot.report(), plain_report())


class Usage(unittest.TestCase):
    def test_native_engine_is_a_usage_error(self):
        run = subprocess.run([PEISIM, "boot", "--gdb", "0"], capture_output=True, text=True,
                             timeout=TIMEOUT)
        self.assertEqual(run.returncode, 2)
        self.assertIn("--gdb needs --engine emulated or checked", run.stderr)
        run = subprocess.run([PEISIM, "boot", "--engine", "emulated", "--gdb", "1:2:x"],
                             capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(run.returncode, 2)


if __name__ == "__main__":
    PEISIM, ELF, SOURCE = sys.argv[1:4]
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)

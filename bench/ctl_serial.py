#!/usr/bin/env python3
"""The same run as "schaltixctl PORT on 1", written with pyserial as a script would be: the
setup frame and its answer from one card, the frame 6 1 1 and its reply, one line printed.
Usage: ctl_serial.py DEVICE"""

import sys

import serial


def main():
    with serial.Serial(sys.argv[1], 19200, timeout=0.25, exclusive=True) as port:
        port.reset_input_buffer()
        port.write(bytes([1, 1, 1, 1]))
        if len(port.read(8)) != 8:
            return 3
        port.reset_input_buffer()
        port.write(bytes([6, 1, 1, 6]))
        reply = port.read(4)
    if reply != bytes([0xF9, 1, 1, 0xF9]):
        return 3
    print("card 1  K8 . . . . . . . # K1  on: K1")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""A plain bridge in Python for the benchmark to measure schaltix-mqtt against: paho-mqtt and
pyserial, the same topics (card<N>/relay<M>/set with ON/OFF/TOGGLE, retained card<N> and
card<N>/relay<M> states), one command at a time, each answer checked. No discovery, no
polls, no pulses: just the path a command takes.

    py_bridge.py --broker-port PORT --id ID DEVICE"""

import argparse
import json
import queue
import signal
import socket
import sys

import paho.mqtt.client as mqtt
import serial

SETUP, GET, SET_SINGLE, DELETE_SINGLE, TOGGLE = 1, 2, 6, 7, 8


def frame(command, address, data):
    return bytes([command, address, data, command ^ address ^ data])


class Line:
    def __init__(self, device):
        self.port = serial.Serial(device, 19200, timeout=0.25)

    def read_frame(self):
        data = self.port.read(4)
        if len(data) != 4 or data[0] ^ data[1] ^ data[2] != data[3]:
            return None
        return data

    def setup(self):
        self.port.reset_input_buffer()
        self.port.write(frame(SETUP, 1, 1))
        cards = []
        while True:
            answer = self.read_frame()
            if answer is None:
                return cards
            if answer[0] == SETUP:  # the setup frame back from the last card
                return cards
            cards.append(answer[2])

    def exchange(self, command, address, data):
        for _ in range(3):
            self.port.reset_input_buffer()
            self.port.write(frame(command, address, data))
            answer = self.read_frame()
            if answer and answer[0] == 255 - command and answer[1] == address:
                return answer[2]
            if command == TOGGLE:
                return None  # never twice
        return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--broker-port", type=int, required=True)
    parser.add_argument("--id", default="py")
    parser.add_argument("--base-topic", default="schaltix")
    parser.add_argument("device")
    args = parser.parse_args()
    base = f"{args.base_topic}/{args.id}/"
    line = Line(args.device)
    commands = queue.Queue()

    client = mqtt.Client(client_id="py-bridge-" + args.id, protocol=mqtt.MQTTv311,
                         clean_session=True)
    client.will_set(base + "bridge/state", "offline", qos=1, retain=True)

    def on_connect(c, userdata, flags, rc):
        c.subscribe(base + "+/+/set", qos=1)
        commands.put(("connected", None, None))

    def on_message(c, userdata, m):
        if not m.retain:
            commands.put(("message", m.topic, m.payload))

    client.on_connect = on_connect
    client.on_message = on_message
    client.connect("127.0.0.1", args.broker_port)
    # As schaltix-mqtt does: small messages go at once, not after the last acknowledgement.
    client.socket().setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    client.loop_start()
    signal.signal(signal.SIGTERM, lambda *a: commands.put(("stop", None, None)))

    cards = line.setup()
    relays = [line.exchange(GET, n + 1, 0) or 0 for n in range(len(cards))]

    published = [None] * len(cards)

    def publish(card, every=False):
        # The card's state, and each relay's that changed: what schaltix-mqtt says too.
        state = relays[card - 1]
        on = [m for m in range(1, 9) if state & (1 << (m - 1))]
        client.publish(base + f"card{card}",
                       json.dumps({"card": card, "relays": state, "on": on}), qos=1, retain=True)
        before = published[card - 1]
        for m in range(1, 9):
            bit = 1 << (m - 1)
            if every or before is None or (state ^ before) & bit:
                client.publish(base + f"card{card}/relay{m}", "ON" if state & bit else "OFF",
                               qos=1, retain=True)
        published[card - 1] = state

    while True:
        kind, topic, payload = commands.get()
        if kind == "stop":
            break
        if kind == "connected":
            client.publish(base + "bridge/state", "online", qos=1, retain=True)
            for card in range(1, len(cards) + 1):
                publish(card, every=True)
            continue
        levels = topic[len(base):].split("/")
        try:
            card = int(levels[0][4:])
            relay = int(levels[1][5:])
        except ValueError:
            continue
        if not (1 <= card <= len(cards) and 1 <= relay <= 8):
            continue
        command = {b"ON": SET_SINGLE, b"OFF": DELETE_SINGLE, b"TOGGLE": TOGGLE}.get(payload)
        if command is None:
            continue
        answer = line.exchange(command, card, 1 << (relay - 1))
        if answer is not None:
            relays[card - 1] = answer
            publish(card)
    client.publish(base + "bridge/state", "offline", qos=1, retain=True).wait_for_publish(5)
    client.loop_stop()
    client.disconnect()
    return 0


if __name__ == "__main__":
    sys.exit(main())

// A small Socket.IO client over WebSocket only: Engine.IO protocol 4 and
// Socket.IO protocol 5, one namespace, JSON events (no binary packets, no
// acknowledgements), which is all the live view sends.
"use strict";

class LiveSocket {
  constructor(namespace) {
    this.namespace = namespace;
    this.handlers = {};
    this.closed = false;
    this.retries = 0;
    this.open();
  }

  on(event, handler) {
    (this.handlers[event] = this.handlers[event] || []).push(handler);
    return this;
  }

  trigger(event, ...args) {
    for (const handler of this.handlers[event] || []) handler(...args);
  }

  open() {
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    this.ws = new WebSocket(`${scheme}//${location.host}/socket.io/?EIO=4&transport=websocket`);
    this.ws.onmessage = (message) => this.receive(String(message.data));
    this.ws.onclose = () => {
      this.trigger("disconnect");
      // The server may come back (a restart): try again a few times.
      if (!this.closed && this.retries < 5) setTimeout(() => this.open(), 1000 * ++this.retries);
    };
  }

  // Engine.IO packets: 0 open, 1 close, 2 ping, 3 pong, 4 message.
  receive(packet) {
    const type = packet[0];
    if (type === "0") this.ws.send(`40${this.namespace},`);        // join the namespace
    else if (type === "2") this.ws.send("3" + packet.slice(1));     // answer the server's ping
    else if (type === "4") this.receiveSocketIO(packet.slice(1));
  }

  // Socket.IO packets: 0 connect, 1 disconnect, 2 event, 4 connect error.
  receiveSocketIO(packet) {
    const type = packet[0];
    let rest = packet.slice(1);
    let namespace = "/";
    if (rest.startsWith("/")) {
      const comma = rest.indexOf(",");
      namespace = comma < 0 ? rest : rest.slice(0, comma);
      rest = comma < 0 ? "" : rest.slice(comma + 1);
    }
    if (namespace !== this.namespace) return;
    rest = rest.replace(/^\d+/, "");  // an acknowledgement id, not used here
    if (type === "0") { this.retries = 0; this.trigger("connect"); }
    else if (type === "1") this.trigger("disconnect");
    else if (type === "4") this.trigger("connect_error", rest ? JSON.parse(rest) : null);
    else if (type === "2") {
      const [event, ...args] = JSON.parse(rest);
      this.trigger(event, ...args);
    }
  }

  emit(event, ...args) {
    this.ws.send(`42${this.namespace},` + JSON.stringify([event, ...args]));
  }

  close() {
    this.closed = true;
    if (this.ws.readyState === WebSocket.OPEN) this.ws.send(`41${this.namespace},`);
    this.ws.close();
  }
}

// Android Debug Bridge records; the device workflow fills in their parsing.
export interface AdbDevice {
  id: string;
  state: string;
  transport_id?: string;
  model?: string;
  device?: string;
  [key: string]: string | undefined;
}

export interface AdbPackage {
  name: string;
  version_code?: string;
}
